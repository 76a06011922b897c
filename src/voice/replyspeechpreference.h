#pragma once

#include "common/savechain.h"

#include <QObject>
#include <QString>
#include <QCoroTask>

namespace tessary {

// Whether new replies are read aloud automatically, kept per profile as {"auto": bool} in
// a small file of its own. Saves run one after another through the file's temporary
// sibling, in the order they were asked for, so quick toggles never write the sibling at
// once and the file ends with the last choice.
class ReplySpeechPreference : public QObject
{
    Q_OBJECT
public:
    ReplySpeechPreference(QString profile, QString fileName, QObject *parent = nullptr);

    QString path() const { return _path; }
    // True only for a readable file, not a link, whose "auto" is true.
    bool load() const;
    // Writes the value off the window's thread; fails when the file or its temporary
    // sibling is a link, or the write fails.
    QCoro::Task<> save(bool automatic);

private:
    QString _profile;
    QString _path;
    SaveChain _chain;
};

} // namespace tessary
