#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <optional>

namespace tessary {

// Where the agent executable search looks: the environment and the folder that holds
// the running program (resolved through links). Tests hand in their own.
struct CodexSearch
{
    QProcessEnvironment environment;
    QString executableDirectory;

    static CodexSearch current();
};

// The sentences the person sees when a runtime we would have trusted is damaged.
QString codexPackageDamagedText();
QString managedCodexDamagedText();

// The runtime package folder for a program folder: "data/codex-runtime" inside it.
QString bundledRuntimeDirectory(const QString &folder);
// "TESSARY_CODEX_RUNTIME_DIR", else "runtime/codex" in "TESSARY_DATA_DIR", else none.
std::optional<QString> managedRuntimeDirectory(const QProcessEnvironment &environment);
// "codex" in each "PATH" entry in order, then "~/.local/bin/codex".
QStringList codexSearchCandidates(const QProcessEnvironment &environment);

// The agent executable, or none when nothing is found. A shipped package or managed pin
// that exists but fails its check stops the search with RpcFailure: we never fall back
// to a less trusted copy behind a damaged one.
QCoro::Task<std::optional<QString>> findCodex(CodexSearch search = CodexSearch::current());
// The package's entry point, or none when the program folder has no package; fails with
// RuntimeFormatFailure (or a read failure) when the package is there but unfit.
QCoro::Task<std::optional<QString>> findBundledCodex(QString programDirectory);
// The pinned executable, or none when the folder has no "active.json"; fails with RpcFailure.
QCoro::Task<std::optional<QString>> findManagedCodex(QString managedDirectory);

} // namespace tessary
