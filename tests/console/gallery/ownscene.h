#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <memory>

class GalleryRecord;

namespace tessary {
class NetworkLink;
class TessaryController;
}

// This computer's side: the workspace controller connected to the scripted fake agent,
// whose thread list holds two VS Code chats and one conversation the studio started itself,
// and whose agent profile folder holds the chats' session journals. The relay link is not
// signed in, so a chat's history is this computer's own read of it through the offline
// worker (a private agent process). The record says which project the controller opened.
class OwnScene : public QObject
{
    Q_OBJECT
public:
    explicit OwnScene(GalleryRecord *record);
    ~OwnScene() override;

    tessary::NetworkLink *link() const { return _link.get(); }
    tessary::TessaryController *controller() const { return _controller.get(); }

private:
    void writeScenario();
    QString journal(const QString &thread) const;
    void followController();
    static QCoro::Task<> connectAndList(QPointer<OwnScene> scene);

    GalleryRecord *_record;
    QTemporaryDir _data;
    QString _codexHome;
    QString _cafe;
    QString _letters;
    std::unique_ptr<tessary::TessaryController> _controller;
    std::unique_ptr<tessary::NetworkLink> _link;
};
