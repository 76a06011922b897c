#include "voice/replyspeechpreference.h"

#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QCoroFuture>
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

namespace tessary {

namespace {

const QString &linkText()
{
    static const QString text = QStringLiteral("Файл настройки озвучки не может быть ссылкой");
    return text;
}

// Runs on a worker thread; gives the failure's text, or nothing once written.
std::optional<QString> writePreference(const QString &profile, const QString &path, bool automatic)
{
    try {
        if (!QDir().mkpath(profile))
            return QStringLiteral("Не удалось создать папку профиля");
        Json value = Json::object();
        value["auto"] = automatic;
        // Like every file of the profile, for its owner alone.
        StateFile::replaceOwnerOnly(path, compactJsonBytes(value), linkText());
        return std::nullopt;
    } catch (const std::exception &error) {
        return failureText(error);
    }
}

// Run by the chain: the write itself on a worker thread, its failure brought back.
QCoro::Task<> writeInBackground(QString profile, QString path, bool automatic)
{
    QFuture<std::optional<QString>> writing = QtConcurrent::run(writePreference, profile, path, automatic);
    const std::optional<QString> failure = co_await writing;
    if (failure)
        throw Failure(*failure);
}

} // namespace

ReplySpeechPreference::ReplySpeechPreference(QString profile, QString fileName, QObject *parent)
    : QObject(parent)
    , _profile(std::move(profile))
    , _path(_profile + QLatin1Char('/') + fileName)
    , _chain(this)
{
}

bool ReplySpeechPreference::load() const
{
    try {
        const std::optional<QByteArray> bytes = StateFile::read(_path, linkText(), 4096);
        return bytes && jsonIsTrue(tryParseJson(*bytes), "auto");
    } catch (...) {
        return false;
    }
}

QCoro::Task<> ReplySpeechPreference::save(bool automatic)
{
    const QString profile = _profile;
    const QString path = _path;
    // GCC 12 destroys temporaries inside a co_await expression twice: the job and the
    // task are locals.
    SaveChain::Job job = [profile, path, automatic] { return writeInBackground(profile, path, automatic); };
    QCoro::Task<> saved = _chain.run(std::move(job));
    co_await saved;
}

} // namespace tessary
