#pragma once

#include "studio/workspacelayout.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// Where the panes of a conversation screen go at a given width: which side panes show and
// how wide each is, what the divider drags store, and what the pane buttons say and do.
// The row of panes and the header buttons each keep one over the screen's layout.
class WorkspaceArrangement : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(WorkspaceLayout *layout READ layout WRITE setLayout NOTIFY changed)
    // The row's width in logical pixels.
    Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY changed)
    // The screen is wide enough for side panes (the screens say so from 900 pixels on).
    Q_PROPERTY(bool wide READ wide WRITE setWide NOTIFY changed)
    // The screen has a project pane.
    Q_PROPERTY(bool hasProject READ hasProject WRITE setHasProject NOTIFY changed)

    Q_PROPERTY(bool navigationShown READ navigationShown NOTIFY changed)
    Q_PROPERTY(bool projectShown READ projectShown NOTIFY changed)
    Q_PROPERTY(qreal navigationLimit READ navigationLimit NOTIFY changed)
    Q_PROPERTY(qreal navigationWidth READ navigationWidth NOTIFY changed)
    Q_PROPERTY(qreal projectLimit READ projectLimit NOTIFY changed)
    Q_PROPERTY(qreal projectWidth READ projectWidth NOTIFY changed)
    Q_PROPERTY(qreal dialogWidth READ dialogWidth NOTIFY changed)

    Q_PROPERTY(QString navigationHint READ navigationHint NOTIFY changed)
    Q_PROPERTY(QString navigationIcon READ navigationIcon NOTIFY changed)
    Q_PROPERTY(QString projectHint READ projectHint NOTIFY changed)
    Q_PROPERTY(QString projectIcon READ projectIcon NOTIFY changed)
    Q_PROPERTY(QString focusHint READ focusHint NOTIFY changed)
    Q_PROPERTY(QString focusIcon READ focusIcon NOTIFY changed)
public:
    // The dialog keeps 420 pixels, and each divider takes 14.
    static constexpr qreal kDialogMinimum = 420;
    static constexpr qreal kDivider = 14;
    // One keyboard or accessibility step of a divider.
    static constexpr qreal kStep = 24;
    static constexpr qreal kWideFrom = 900;

    explicit WorkspaceArrangement(QObject *parent = nullptr);

    WorkspaceLayout *layout() const { return _layout; }
    void setLayout(WorkspaceLayout *layout);
    qreal availableWidth() const { return _availableWidth; }
    void setAvailableWidth(qreal width);
    bool wide() const { return _wide; }
    void setWide(bool wide);
    bool hasProject() const { return _hasProject; }
    void setHasProject(bool hasProject);

    bool navigationShown() const;
    bool projectShown() const;
    qreal navigationLimit() const;
    qreal navigationWidth() const;
    qreal projectLimit() const;
    qreal projectWidth() const;
    qreal dialogWidth() const;

    QString navigationHint() const;
    QString navigationIcon() const;
    QString projectHint() const;
    QString projectIcon() const;
    QString focusHint() const;
    QString focusIcon() const;

    // The dividers: a drag by `delta` pixels (the project divider sits left of its pane, so
    // dragging it left widens the pane), and a double tap or Home back to the default.
    Q_INVOKABLE void dragNavigation(qreal delta);
    Q_INVOKABLE void resetNavigation();
    Q_INVOKABLE void dragProject(qreal delta);
    Q_INVOKABLE void resetProject();

    // The pane buttons: on a wide screen they fold their pane; on a narrow one they ask the
    // screen for its own drawer or sheet.
    Q_INVOKABLE void pressNavigation();
    Q_INVOKABLE void pressProject();

Q_SIGNALS:
    void changed();
    void navigationRequested();
    void projectRequested();

private:
    bool navigationVisible() const;
    bool projectVisible() const;

    QPointer<WorkspaceLayout> _layout;
    QMetaObject::Connection _layoutChanged;
    qreal _availableWidth = 0;
    bool _wide = false;
    bool _hasProject = false;
};

} // namespace tessary
