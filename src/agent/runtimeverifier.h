#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <QCoroTask>

namespace tessary {

// File-by-file checks of the agent runtime we ship beside the program and of the pinned
// managed runtime. Everything here fails with RuntimeFormatFailure carrying a reason;
// the search (codexlocator.h) turns that into the sentence the person sees.

// A segment of a listed path that cannot climb out of the package, hide, or name a
// reserved device on a file system shared with Windows.
bool safeRuntimeName(const QString &segment);
// The files every package for that platform must list ("linux"; none for others).
QStringList runtimeRequirements(const QString &platform);
// The architecture word of this build ("x64" on x86-64).
QString nativeArchitecture();
// 64 lowercase hexadecimal digits.
bool isSha256Hex(const Json &value);

// Checks the package folder against its "package.json" and gives the path of its "codex".
// Every listed file is hashed as a stream.
QCoro::Task<QString> verifyCodexPackage(QString packageDirectory);

// Checks "active.json" of a managed folder (which must exist) and the executable it pins,
// and gives that executable.
QCoro::Task<QString> verifyManagedCodex(QString managedDirectory);

} // namespace tessary
