#include "studio/appearancecontroller.h"

#include "common/errorline.h"
#include "common/failure.h"
#include "common/json.h"
#include "common/statefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <chrono>

namespace tessary {

namespace {
constexpr qint64 kMaxFileSize = 1024;
}

AppearanceController::AppearanceController(QObject *parent)
    : QObject(parent)
    , _chain(new SaveChain(this))
{
}

AppearanceController::AppearanceController(QString dataDirectory, QObject *parent)
    : AppearanceController(parent)
{
    _file = dataDirectory + QStringLiteral("/appearance-v1.json");
}

const AppearancePalette *AppearanceController::palette() const
{
    return _theme.isEmpty() ? nullptr : AppearancePalette::find(_theme);
}

QVariant AppearanceController::paletteVariant() const
{
    const AppearancePalette *chosen = palette();
    return chosen ? QVariant(chosen->toVariant()) : QVariant();
}

void AppearanceController::load()
{
    if (_file.isEmpty() || !StateFile::exists(_file))
        return;
    try {
        const auto bytes = StateFile::read(_file, QStringLiteral("Файл оформления является ссылкой"), kMaxFileSize);
        if (!bytes)
            return;
        const Json value = parseJson(*bytes, StateFile::notJsonText(_file));
        if (!value.is_object())
            return;
        const auto schema = value.find("schema");
        if (schema == value.end() || !schema->is_number() || *schema != 1)
            return;
        const QString theme = jsonString(value, "theme");
        if (AppearancePalette::find(theme))
            _theme = theme;   // no screen exists yet, so nobody is notified
    } catch (const Failure &failure) {
        // An unreadable file means no theme, and the next apply replaces it; the reason
        // goes to standard error, so that a theme that did not come back has an answer.
        ErrorLine::say(QStringLiteral("Оформление не загружено, оно будет по умолчанию. ") + failure.message());
    }
}

QCoro::Task<> AppearanceController::apply(QString themeId)
{
    if (!AppearancePalette::find(themeId))
        throw Failure(QStringLiteral("Неизвестная тема"));
    // The job is a plain lambda that hands its copy of the id to a member coroutine.
    // Built in a local first: GCC 12 mishandles such temporaries inside a co_await.
    SaveChain::Job job = [this, themeId] { return applyStep(themeId); };
    co_await _chain->run(job);
}

QCoro::Task<> AppearanceController::applyStep(QString themeId)
{
    if (_disposed)
        co_return;
    if (!_file.isEmpty())
        writeFile(themeId);
    if (_disposed)
        co_return;
    _theme = themeId;
    Q_EMIT themeChanged();
}

void AppearanceController::writeFile(const QString &themeId) const
{
    const QString directory = QFileInfo(_file).absolutePath();
    if (!QDir().mkpath(directory))
        throw Failure(QStringLiteral("Не удалось создать папку %1").arg(directory));
    Json object = Json::object();
    object["schema"] = 1;
    object["theme"] = toStd(themeId);
    // Each process writes its own temporary file; the last rename wins.
    const QString suffix = QStringLiteral(".%1.%2.tmp")
                               .arg(QCoreApplication::applicationPid())
                               .arg(qint64(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    try {
        StateFile::replace(_file, compactJsonBytes(object), QStringLiteral("Файл оформления является ссылкой"), suffix);
    } catch (...) {
        if (!StateFile::isSymlink(_file + suffix))
            QFile::remove(_file + suffix);
        throw;
    }
}

void AppearanceController::dispose()
{
    _disposed = true;
}

void AppearanceController::applyTheme(const QString &themeId)
{
    applyAndReport(themeId);
}

QCoro::Task<> AppearanceController::applyAndReport(QString themeId)
{
    QPointer<AppearanceController> self(this);
    QString error;
    try {
        co_await apply(themeId);
    } catch (const std::exception &failure) {
        error = failureText(failure);
    }
    if (self)
        Q_EMIT applyFinished(themeId, error);
}

} // namespace tessary
