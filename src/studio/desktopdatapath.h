#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tessary {

// The folder every desktop mode keeps its state in: "TESSARY_DATA_DIR" when it is set
// and not empty, else the per-user application-support folder given by the caller.
QString desktopDataPath(const QString &supportPath, const QProcessEnvironment &environment);

} // namespace tessary
