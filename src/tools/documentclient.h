#pragma once

#include "common/json.h"

#include <QString>
#include <QCoroTask>
#include <chrono>

namespace tessary {

// Runs the installed document tool once per operation: the installation is verified
// against its binding first, then one child process gets one JSON request line and
// answers one JSON object. Keeps no state between calls; calls may overlap.
class DocumentClient
{
public:
    explicit DocumentClient(QString dataDirectory);

    // The answer's "result"; throws Failure with the Russian text of the tool's error code,
    // or the installation check's own failure.
    QCoro::Task<Json> call(QString operation, Json args, bool owner = false);

    QString dataDirectory() const { return _dataDirectory; }
    // 180 seconds; tests shorten it.
    void setTimeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

    static QString documentErrorLabel(const QString &code);
    // What a call says when the data directory holds no installation of the tool.
    static QString notInstalledText();
    // What installing the tool takes, for the person who meets that: its own installer
    // puts it in `dataDirectory` and describes it there.
    static QString installHint(const QString &dataDirectory);
    static constexpr qsizetype maxAnswerLength = 4000000;

private:
    QString _dataDirectory;
    std::chrono::milliseconds _timeout{180000};
};

} // namespace tessary
