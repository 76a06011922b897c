#pragma once

#include <QCoroTask>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class CoachHome;
struct LearningExample;

// The hub's "Учиться" tab: the four learning examples laid out in one or two columns,
// choosing one (a new learning project, the workspace tab and a prefilled composer), and
// the way to a project of one's own. The tab keeps no state of its own: the tab number,
// `tried` and the composer text are the hub's.
class LearningTab : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the studio hub")
    Q_PROPERTY(QVariantList examples READ examples CONSTANT)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(int columns READ columns NOTIFY widthChanged)
    Q_PROPERTY(qreal cardWidth READ cardWidth NOTIFY widthChanged)
    Q_PROPERTY(qreal gap READ gap CONSTANT)
    Q_PROPERTY(qreal contentWidth READ contentWidth CONSTANT)
    Q_PROPERTY(bool chooseEnabled READ chooseEnabled NOTIFY changed)

public:
    explicit LearningTab(CoachHome *hub);

    static QVariantList examples();
    // The width available to the example cards.
    qreal width() const { return _width; }
    void setWidth(qreal width);
    int columns() const { return columnsFor(_width); }
    qreal cardWidth() const { return cardWidthFor(_width); }
    static qreal gap() { return 16; }
    // The page's content is centred and no wider than this.
    static qreal contentWidth() { return 1120; }
    bool chooseEnabled() const;

    // Two columns once the cards have more than 700 pixels, else one.
    static int columnsFor(qreal width);
    static qreal cardWidthFor(qreal width);

    // "Выбрать и попробовать" of the example at `index`.
    Q_INVOKABLE void chooseExample(int index);
    // "Создать свой проект": the workspace tab, then the naming dialog of a new project.
    Q_INVOKABLE void createOwnProject();

    // Makes a new learning project from the example and prepares the workspace for it;
    // on failure nothing of the hub changes.
    QCoro::Task<> doChooseExample(int index);

Q_SIGNALS:
    void changed();
    void widthChanged();

private:
    CoachHome *_hub;
    qreal _width = 0;
};

} // namespace tessary
