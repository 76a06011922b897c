#pragma once

#include "studio/coachservices.h"
#include "studio/desktopstartupchoice.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tessary {

class AppearanceController;
class CoachHome;
class DesktopSetupSession;
class DesktopStartupStore;
class NetworkLink;
class TessaryController;

// The root of the studio window, made by start-up with the profile's controller, the
// course and the learner's progress (only handed on to the course trainer), the appearance
// and, only while first-run activation is pending, the startup store. It shows the
// device-setup wizard while activation is pending and the hub otherwise.
class CoachApp : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by start-up")
    Q_MOC_INCLUDE("agent/tessarycontroller.h")
    Q_MOC_INCLUDE("studio/appearancecontroller.h")
    Q_MOC_INCLUDE("studio/coachhome.h")
    Q_MOC_INCLUDE("studio/desktopsetupsession.h")
    Q_PROPERTY(tessary::TessaryController *controller READ controller CONSTANT)
    Q_PROPERTY(tessary::AppearanceController *appearance READ appearance CONSTANT)
    Q_PROPERTY(tessary::CoachHome *home READ home NOTIFY homeChanged)
    Q_PROPERTY(tessary::DesktopSetupSession *setup READ setup NOTIFY setupChanged)
    Q_PROPERTY(QVariant course READ course CONSTANT)
    Q_PROPERTY(QObject *progress READ progress CONSTANT)
    Q_PROPERTY(bool activationPending READ activationPending CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)

public:
    CoachApp(TessaryController *controller, AppearanceController *appearance, QVariant course, QObject *progress,
             DesktopStartupStore *store, CoachServices services, QObject *parent = nullptr);
    ~CoachApp() override;

    TessaryController *controller() const;
    AppearanceController *appearance() const { return _appearance; }
    CoachHome *home() const;
    DesktopSetupSession *setup() const;
    QVariant course() const { return _course; }
    QObject *progress() const { return _progress; }
    bool activationPending() const { return _store != nullptr; }
    static QString title() { return QStringLiteral("Тессари · ваши идеи с Codex"); }

    // The window's first content: the device-setup wizard while activation is pending,
    // else the hub with a relay link of its own.
    void start();
    // The device-setup wizard; it hands its link to `openHome` when it is done.
    DesktopSetupSession *openSetup();
    // Shows the hub. Without a link it makes its own; a setup session that is done hands
    // over its link here, and the session ends.
    CoachHome *openHome(NetworkLink *link = nullptr);

    // The setup session's readiness step, given its link: the agent connected and signed
    // in, the first conversation prepared, the choice still the studio's, the link signed
    // in, trusted and connected. Fails otherwise; saves nothing.
    QCoro::Task<> activate(NetworkLink *link);
    // Saves the choice read by the last successful `activate` as activated (its full-access
    // setting kept). Fails when no activation was prepared.
    QCoro::Task<> completeActivation();

    // Ends the wizard or the hub (its link and usage ledger); the controller lives on.
    void dispose();

    // Called once a page over the hub has been closed and collected: the compiled types
    // only that page used are dropped from `view`'s engine (made again if it opens again),
    // and a page leaves many small blocks freed between the few that live on, which the
    // allocator would keep for the rest of the run; the whole free pages among them go back
    // to the system.
    Q_INVOKABLE void releaseFreedMemory(QObject *view);

Q_SIGNALS:
    void homeChanged();
    void setupChanged();

private:
    QPointer<TessaryController> _controller;
    AppearanceController *_appearance;
    QVariant _course;
    QObject *_progress;
    DesktopStartupStore *_store;
    CoachServices _services;
    QPointer<CoachHome> _home;
    QPointer<DesktopSetupSession> _setup;
    std::optional<DesktopStartupChoice> _prepared;
};

} // namespace tessary
