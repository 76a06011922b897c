#pragma once

#include "course/course.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tessary {

class Progress;
class ProgressController;

// The state of the trainer window: the lesson shown (or the dashboard), the reset counter
// that an import raises, the window's form by its width, what the header, dashboard and
// navigation say about the learner's progress, the memo library, and the export and import
// of the progress. It follows every notification of the progress controller.
class TessaryShellState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("course/progresscontroller.h")
    Q_PROPERTY(QVariant course READ courseVariant WRITE setCourse NOTIFY courseChanged)
    Q_PROPERTY(QObject *progress READ progressObject WRITE setProgress NOTIFY courseChanged)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(bool wide READ wide NOTIFY widthChanged)
    Q_PROPERTY(bool statusShown READ statusShown NOTIFY widthChanged)
    Q_PROPERTY(int selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(int resetCounter READ resetCounter NOTIFY selectedChanged)
    Q_PROPERTY(QString pageIdentity READ pageIdentity NOTIFY selectedChanged)
    Q_PROPERTY(QString heading READ heading NOTIFY selectedChanged)
    Q_PROPERTY(QVariantList lessons READ lessons CONSTANT)
    Q_PROPERTY(QString savingStatus READ savingStatus NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantList completedLessons READ completedLessons NOTIFY changed)
    Q_PROPERTY(QStringList statusLines READ statusLines NOTIFY changed)
    Q_PROPERTY(int completedCount READ completedCount NOTIFY changed)
    Q_PROPERTY(QString completedLine READ completedLine NOTIFY changed)
    Q_PROPERTY(QString continueLabel READ continueLabel NOTIFY changed)
    Q_PROPERTY(QString aboutVersion READ aboutVersion NOTIFY courseChanged)
    Q_PROPERTY(int importLimit READ importLimit CONSTANT)
public:
    explicit TessaryShellState(QObject *parent = nullptr);

    QVariant courseVariant() const { return QVariant::fromValue(_course); }
    void setCourse(const QVariant &course);
    QObject *progressObject() const;
    void setProgress(QObject *progress);

    qreal width() const { return _width; }
    void setWidth(qreal width);
    bool wide() const { return isWide(_width); }
    bool statusShown() const { return showsStatus(_width); }
    // The navigation is a fixed column from 980 pixels on, else a drawer.
    static bool isWide(qreal width) { return width >= 980; }
    static bool showsStatus(qreal width) { return width > 600; }
    static qreal navigationWidth() { return 248; }
    // The dashboard's lesson cards: two columns when they have more than 650 pixels.
    Q_INVOKABLE static int columnsFor(qreal width) { return width > 650 ? 2 : 1; }
    Q_INVOKABLE static qreal cardWidthFor(qreal width);
    // The introduction panel: the larger headline from 500 pixels, the side column above 700.
    Q_INVOKABLE static bool largeHeadline(qreal panelWidth) { return panelWidth >= 500; }
    Q_INVOKABLE static bool sideColumn(qreal panelWidth) { return panelWidth > 700; }

    int selected() const { return _selected; }
    int resetCounter() const { return _resetCounter; }
    QString pageIdentity() const;
    QString heading() const;
    // The fixed lesson table with each lesson's id.
    QVariantList lessons() const;

    QString savingStatus() const;
    QString error() const;
    QVariantList completedLessons() const;
    QStringList statusLines() const;
    int completedCount() const;
    QString completedLine() const;
    QString continueLabel() const;
    QString aboutVersion() const;

    // Opens the lesson at `position` (saving it as the last lesson), or the dashboard (-1).
    Q_INVOKABLE void select(int position);
    // The introduction's button: the lesson opened last, else the first.
    Q_INVOKABLE void continuePractice();
    // The lesson page's last button.
    Q_INVOKABLE void next();
    // {"title", "content"} of the memo library's sections.
    Q_INVOKABLE QVariantList library() const;
    // The progress as it is exported: its JSON indented by two spaces.
    Q_INVOKABLE QString exportText() const;
    Q_INVOKABLE bool copyExport() const;
    // Replaces the progress with the text; on success the dashboard shows and every page is
    // made afresh. Yields the message to show under the field, empty on success.
    Q_INVOKABLE QString importProgress(const QString &text);

    // The import field's limit: the longest export a valid progress can give, rounded up
    // to a whole hundred thousand characters.
    static int importLimit();
    // The longest progress there can be: every lesson with every mark and a note of the
    // longest length in characters that the export writes as escapes.
    static Progress longestProgress();

Q_SIGNALS:
    void courseChanged();
    void widthChanged();
    void selectedChanged();
    void changed();

private:
    const Progress *progress() const;
    bool isCompleted(int position) const;

    Course _course;
    QPointer<ProgressController> _controller;
    qreal _width = 0;
    int _selected = -1;
    int _resetCounter = 0;
};

} // namespace tessary
