#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class LocalSpeech;
class ReplySpeechPreference;

// What both read-aloud menus share: while the window's player speaks, a stop button;
// otherwise a menu to read the last reply now and to switch automatic reading, whose
// choice is kept per profile; its note is the player's last failure, else the menu's own.
class ReadAloudControls : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the studio's composer or the console")
    Q_PROPERTY(bool speaking READ speaking NOTIFY changed)
    Q_PROPERTY(bool automatic READ automatic NOTIFY changed)
    Q_PROPERTY(bool canRead READ canRead NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QString stopTooltip READ stopTooltip CONSTANT)
    Q_PROPERTY(QString menuTooltip READ menuTooltip CONSTANT)

public:
    ReadAloudControls(LocalSpeech *speech, QString profile, QString fileName, QString ownNote, QObject *parent);
    ~ReadAloudControls() override;

    LocalSpeech *speech() const { return _speech; }
    bool speaking() const;
    bool automatic() const { return _auto; }
    virtual bool canRead() const = 0;
    QString note() const;
    static QString stopTooltip() { return QStringLiteral("Остановить озвучку"); }
    static QString menuTooltip() { return QStringLiteral("Голос ответа: прочитать и настроить"); }

    // The menu's entries and the stop button.
    Q_INVOKABLE void readReply();
    Q_INVOKABLE void toggle();
    Q_INVOKABLE void stop();
    // When it leaves the screen.
    Q_INVOKABLE virtual void dispose();

    // The last reply's text, when there is one.
    virtual std::optional<QString> lastReply() const = 0;
    virtual QCoro::Task<> doToggle() = 0;
    // The text of the last message whose "role" is "assistant" and whose "text" is a text.
    static std::optional<QString> lastAssistantText(const Json &messages);
    // Whether there is one, without copying its text (the screens ask on every change,
    // also while a long answer streams).
    static bool hasAssistantText(const Json &messages);

Q_SIGNALS:
    void changed();

protected:
    // Reads the preference file and starts following the player.
    void load();
    // The saved choice in the order asked; false when the save failed.
    QCoro::Task<bool> save(bool automatic);
    QCoro::Task<> stopSpeech();
    void say(const QString &text);

    QPointer<LocalSpeech> _speech;
    ReplySpeechPreference *_preference;
    bool _auto = false;
    bool _shown = false;

private:
    QString _ownNote;
};

} // namespace tessary
