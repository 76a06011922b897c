#pragma once

#include "common/json.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class ConversationSidebarState;
class ModelControls;
class PhoneControls;
class PhoneMessageList;

// What the console's conversation screen shows, worked out from its state at each redraw:
// the header's title and host picker, the readiness badge's tone, the composer's hint,
// lines and which of its controls are on, the settings and request sheets, the files
// section, the not-trusted view and the chat list beside the conversation. The screen's
// QML only lays these out; every rule a test checks is here.
class PhoneScreen : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the console's conversation screen")
    Q_MOC_INCLUDE("studio/conversationsidebarstate.h")
    Q_MOC_INCLUDE("console/phonecontrols.h")
    Q_MOC_INCLUDE("console/phonemessagelist.h")
    Q_PROPERTY(tessary::PhoneControls *controls READ controls CONSTANT)
    Q_PROPERTY(tessary::ConversationSidebarState *sidebar READ sidebar CONSTANT)
    // Header.
    Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
    Q_PROPERTY(int hostIndex READ hostIndex NOTIFY changed)
    Q_PROPERTY(bool pickerEnabled READ pickerEnabled NOTIFY changed)
    Q_PROPERTY(QString chatTitle READ chatTitle NOTIFY changed)
    Q_PROPERTY(QString folderTooltip READ folderTooltip NOTIFY changed)
    Q_PROPERTY(QString readinessTone READ readinessTone NOTIFY changed)
    Q_PROPERTY(QVariantList workKey READ workKey NOTIFY changed)
    Q_PROPERTY(QVariantList cardKey READ cardKey NOTIFY changed)
    Q_PROPERTY(bool hasWork READ hasWork NOTIFY changed)
    // Conversation area: the shown messages, newest first.
    Q_PROPERTY(tessary::PhoneMessageList *messages READ messages CONSTANT)
    Q_PROPERTY(QString fragmentText READ fragmentText NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString listKey READ listKey NOTIFY changed)
    Q_PROPERTY(QString errorLine READ errorLine NOTIFY changed)
    // Composer.
    Q_PROPERTY(bool waitingButton READ waitingButton NOTIFY changed)
    Q_PROPERTY(QString composerHint READ composerHint NOTIFY changed)
    Q_PROPERTY(QString accessLine READ accessLine NOTIFY changed)
    Q_PROPERTY(QString uploadLine READ uploadLine NOTIFY changed)
    Q_PROPERTY(bool attachEnabled READ attachEnabled NOTIFY changed)
    // Dictation: a new recording may start; another host or folder gets a new control.
    Q_PROPERTY(bool voiceEnabled READ voiceEnabled NOTIFY changed)
    Q_PROPERTY(QString voiceKey READ voiceKey NOTIFY changed)
    Q_PROPERTY(QString voiceUnavailableText READ voiceUnavailableText CONSTANT)
    Q_PROPERTY(bool attachmentsRemovable READ attachmentsRemovable NOTIFY changed)
    Q_PROPERTY(bool fullAccessSelected READ fullAccessSelected NOTIFY changed)
    Q_PROPERTY(bool fullAccessEnabled READ fullAccessEnabled NOTIFY changed)
    Q_PROPERTY(QString fullAccessTooltip READ fullAccessTooltip NOTIFY changed)
    Q_PROPERTY(QString fullAccessIcon READ fullAccessIcon NOTIFY changed)
    Q_PROPERTY(bool showSend READ showSend NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    // Settings sheet.
    Q_PROPERTY(QString computerLine READ computerLine NOTIFY changed)
    Q_PROPERTY(QString folderLine READ folderLine NOTIFY changed)
    Q_PROPERTY(QString chatLine READ chatLine NOTIFY changed)
    Q_PROPERTY(QString phaseLine READ phaseLine NOTIFY changed)
    Q_PROPERTY(QVariantList models READ models NOTIFY changed)
    Q_PROPERTY(QVariant model READ model NOTIFY changed)
    Q_PROPERTY(QVariant effort READ effort NOTIFY changed)
    Q_PROPERTY(bool modelEnabled READ modelEnabled NOTIFY changed)
    // The settings sheet's model choosers (a ModelControls kept in step with the host).
    Q_PROPERTY(QObject *modelControls READ modelControls CONSTANT)
    Q_PROPERTY(QVariantMap quota READ quota NOTIFY changed)
    Q_PROPERTY(QStringList jobLines READ jobLines NOTIFY changed)
    // Request sheet: {"id", "title", "command", "answerable"} per request.
    Q_PROPERTY(QVariantList requests READ requests NOTIFY changed)
    // Files section.
    Q_PROPERTY(bool filesEnabled READ filesEnabled NOTIFY changed)
    // Not-trusted view.
    Q_PROPERTY(QString signedInLine READ signedInLine NOTIFY changed)
    // Up to three trusted devices that could confirm this one: {"name", "phone", "presence"}.
    Q_PROPERTY(QVariantList approvers READ approvers NOTIFY changed)
public:
    explicit PhoneScreen(PhoneControls *controls, QObject *parent = nullptr);

    PhoneControls *controls() const { return _controls; }
    ConversationSidebarState *sidebar() const { return _sidebar; }

    QVariantList hosts() const;
    int hostIndex() const;
    bool pickerEnabled() const;
    QString chatTitle() const;
    QString folderTooltip() const;
    QString readinessTone() const;
    QVariantList workKey() const;
    QVariantList cardKey() const;
    bool hasWork() const;

    PhoneMessageList *messages() const { return _messages; }
    QString fragmentText() const;
    QString emptyText() const;
    QString listKey() const;
    QString errorLine() const;

    bool waitingButton() const;
    QString composerHint() const;
    QString accessLine() const;
    QString uploadLine() const;
    bool attachEnabled() const;
    bool voiceEnabled() const;
    QString voiceKey() const;
    static QString voiceUnavailableText();
    bool attachmentsRemovable() const;
    bool fullAccessSelected() const;
    bool fullAccessEnabled() const;
    QString fullAccessTooltip() const;
    QString fullAccessIcon() const;
    bool showSend() const;
    QString sendLabel() const;
    bool sendEnabled() const;

    QString computerLine() const;
    QString folderLine() const;
    QString chatLine() const;
    QString phaseLine() const;
    QVariantList models() const;
    QVariant model() const;
    QVariant effort() const;
    bool modelEnabled() const;
    QObject *modelControls() const;
    QVariantMap quota() const;
    QStringList jobLines() const;

    QVariantList requests() const;
    bool filesEnabled() const;

    QString signedInLine() const;
    QVariantList approvers() const;

    // The host picker's choice by its place in `hosts`.
    Q_INVOKABLE void chooseHost(int index);
    // The settings sheet's full-access switch and the composer's lock.
    Q_INVOKABLE void toggleFullAccess();

Q_SIGNALS:
    void changed();
    // A VS Code chat's history page (a VscodeHistoryReader) for the view to show until it
    // closes itself.
    void historyOpened(QObject *page);

private:
    void redraw();
    void feedSidebar();
    void feedModels();
    const Json &hostState() const;
    Json selectedProject() const;
    Json selectedHost() const;
    QString hostName(const QString &fallback) const;
    QString projectName(const QString &fallback) const;
    bool hasStoppableJob() const;
    bool accessOffered() const;

    QPointer<PhoneControls> _controls;
    ConversationSidebarState *_sidebar;
    ModelControls *_models;
    PhoneMessageList *_messages;
};

} // namespace tessary
