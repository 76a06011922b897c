#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessary {

// The unsent text of the studio's message composer. The hub owns it, so the text outlives
// every rebuild of the composer; the sidebar swaps it on a conversation switch and the
// submit clears it.
class ComposerText : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the studio hub")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    explicit ComposerText(QObject *parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString &text);
    Q_INVOKABLE void clear() { setText(QString()); }

    // After this nothing changes the text any more.
    void dispose() { _disposed = true; }
    bool disposed() const { return _disposed; }

Q_SIGNALS:
    void textChanged();

private:
    QString _text;
    bool _disposed = false;
};

} // namespace tessary
