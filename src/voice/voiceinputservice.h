#pragma once

#include "common/json.h"

#include <QObject>
#include <QString>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tessary {

// What the voice input control drives: record, stop and recognise, cancel, the
// recorder's progress map, and the system's sound settings. Failures meant for the
// person are format failures carrying a Russian sentence.
class VoiceInputService : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that offers dictation")
public:
    using Progress = std::function<void(const QString &text)>;

    using QObject::QObject;

    // The status line while recognising: the control sets it for one recognition and
    // clears it afterwards, with the serial that says the callback is still its own.
    virtual quint64 setOnProgress(Progress progress);
    virtual void clearOnProgress(quint64 serial);
    // Whether a callback is set (the one with `serial`, when given).
    virtual bool hasOnProgress(std::optional<quint64> serial = std::nullopt) const;

    virtual QCoro::Task<> start() = 0;
    // The recognised text as received, or none when a start or cancel overtook the call.
    virtual QCoro::Task<std::optional<QString>> stopAndTranscribe() = 0;
    virtual QCoro::Task<> cancel() = 0;
    virtual QCoro::Task<Json> state() = 0;
    virtual QCoro::Task<> openMicrophoneSettings() = 0;

protected:
    void progress(const QString &text) const;

private:
    Progress _onProgress;
    quint64 _progressSerial = 0;
};

} // namespace tessary
