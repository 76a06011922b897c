/*
 * Describes the selected project's outcome and offers actions on it: opening the preview, sending
 * ready-made requests, viewing files and showing what the agent did. Nothing is cached here: the
 * properties are worked out from the controller and the hub when read, and the hub's change signal
 * tells readers to ask again. Longer actions are coroutines handed to the hub's `guarded`, and
 * they report trouble by throwing `Failure`. Texts to read, such as a file or a work item, end in
 * the hub's `details`.
 */
#include "studio/resultpanel.h"

#include "agent/desktopplatform.h"
#include "agent/tessarycontroller.h"
#include "common/failure.h"
#include "common/filepath.h"
#include "studio/coachhome.h"
#include "studio/learningexample.h"
#include "studio/sendreadiness.h"

#include <QFile>
#include <QPointer>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// The texts are UTF-8 literals of static lifetime, so plain pointers are enough; they become
// `QString` only when used.
struct QuickRequest
{
    const char *icon;
    const char *label;
    bool review;
    const char *prompt;
};

// A request's position is its identity: `quickRequests` lists them in this order and
// `sendQuickRequest` takes the index back. The two marked for review ask the agent to change
// nothing, while the third has it commit and so is not marked.
const QuickRequest kQuickRequests[] = {
    {"question-and-answer", "Объясни по-простому", true,
     "Объясни по-простому, как устроен именно этот проект. Для чего нужны его части? Объясняй через действия "
     "пользователя и короткую схему. Пока ничего не меняй."},
    {"fact-check", "Проверь результат", true,
     "Проверь текущий проект, ничего не меняя. Найди реальные ошибки, выполни доступные безопасные проверки. Отдели "
     "подтверждённые результаты от предположений. Скажи, что мне нажать и какой результат увидеть. Если файлов ещё "
     "нет, скажи об этом прямо."},
    {"bookmark-add", "Сохранить версию", false,
     "Сохрани текущую версию проекта в локальном Git-коммите с понятным сообщением. Сначала проверь Git и текущие "
     "изменения, не включай секреты, экспорты пользовательских данных и неизвестные файлы. Не публикуй и не "
     "отправляй в сеть. Если Git отсутствует, объясни, чего не хватает; не устанавливай без разрешения. После "
     "выполнения покажи фактический идентификатор коммита и оставшиеся изменения."},
};

const QString kTooLarge = QStringLiteral("Файл слишком большой для просмотра здесь");
const QString kOutside = QStringLiteral("Файл вне проекта");
const QString kMissing = QStringLiteral("Файл не найден");
const QString kNotRegular = QStringLiteral("Просмотреть можно только обычный файл");
const QString kNotText = QStringLiteral("Файл не является текстом в UTF-8");

// A value of a work item as readable text: text as it is, a list one entry a line (a
// change by its kind and path), anything else as compact JSON.
QString readable(const Json &value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    if (value.is_array()) {
        QStringList lines;
        for (const Json &entry : value) {
            // {"path": "a.txt", "kind": "add"} reads "add a.txt"; without a kind only the path is
            // left.
            if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
                const QString kind = entry.contains("kind") ? readable(entry["kind"]) : QString();
                const QString path = fromStd(entry["path"].get<std::string>());
                lines << (kind.isEmpty() ? path : kind + QLatin1Char(' ') + path);
            } else {
                // Other entries go through the same function, so ["ls", "-l"] becomes two lines
                // and a nested list adds its own lines.
                lines << readable(entry);
            }
        }
        return lines.join(QLatin1Char('\n'));
    }
    if (value.is_object()) {
        // A map of changes by path: each path with its kind when it has one.
        QStringList lines;
        // {"a.txt": {"type": "add"}} reads "add a.txt", and {"a.txt": {}} just "a.txt". When a
        // change has both, "type" wins over "kind".
        for (auto it = value.begin(); it != value.end(); ++it) {
            const Json &change = it.value();
            QString kind;
            if (change.is_object() && change.contains("type"))
                kind = readable(change["type"]);
            else if (change.is_object() && change.contains("kind"))
                kind = readable(change["kind"]);
            lines << (kind.isEmpty() ? fromStd(it.key()) : kind + QLatin1Char(' ') + fromStd(it.key()));
        }
        return lines.join(QLatin1Char('\n'));
    }
    return fromStd(compactJson(value));
}

// The first of the keys whose value is present (not null), as readable text.
QString firstPresent(const Json &item, std::initializer_list<const char *> keys)
{
    // The order of the keys is their priority. Only a missing or null value passes the turn to the
    // next key; an empty text counts as present and ends the search.
    if (!item.is_object())
        return {};
    for (const char *key : keys) {
        if (item.contains(key) && !item[key].is_null())
            return readable(item[key]);
    }
    return {};
}

} // namespace

ResultPanel::ResultPanel(CoachHome *hub)
    : QObject(hub)
    , _hub(hub)
{
    connect(hub, &CoachHome::changed, this, &ResultPanel::changed);
}

// Dereferences with no check, so the panel's getters may be read only while the hub has a
// controller.
TessaryController &ResultPanel::controller() const
{
    return *_hub->controller();
}

bool ResultPanel::projectSelected() const
{
    return controller().project() != nullptr;
}

bool ResultPanel::isWebPage(const QStringList &files)
{
    // Matches the whole entry: "index.html" counts, "site/index.html" does not.
    return files.contains(QStringLiteral("index.html"));
}

bool ResultPanel::hasWebPage() const
{
    return isWebPage(controller().files);
}

QString ResultPanel::statusIcon() const
{
    return hasWebPage() ? QStringLiteral("web") : QStringLiteral("construction");
}

QString ResultPanel::statusText() const
{
    return hasWebPage() ? QStringLiteral("Есть что открыть") : QStringLiteral("Пока нет веб-приложения");
}

QVariantList ResultPanel::quickRequests()
{
    QVariantList list;
    for (const QuickRequest &request : kQuickRequests) {
        QVariantMap entry;
        entry.insert(QStringLiteral("icon"), QString::fromUtf8(request.icon));
        entry.insert(QStringLiteral("label"), QString::fromUtf8(request.label));
        entry.insert(QStringLiteral("review"), request.review);
        entry.insert(QStringLiteral("prompt"), QString::fromUtf8(request.prompt));
        list << entry;
    }
    return list;
}

// Also tested in `sendQuickRequest`, so a press that arrives after the state changed sends
// nothing.
bool ResultPanel::quickRequestsEnabled() const
{
    const TessaryController &state = controller();
    return state.connected && state.authenticated && !state.busy && projectSelected();
}

bool ResultPanel::showLesson() const
{
    return _hub->lesson().has_value();
}

QString ResultPanel::nextStepTitle() const
{
    return _hub->tried() ? QStringLiteral("Следующий шаг: измените под себя")
                         : QStringLiteral("Следующий шаг: попробуйте результат");
}

QString ResultPanel::nextStepText() const
{
    return _hub->tried()
               ? QStringLiteral("Напишите, что неудобно или чего не хватает. Скажите, как это должно работать. После "
                                "изменения повторите прежние действия.")
               : QStringLiteral("Откройте программу, нажмите её кнопки и сравните с ожиданием. Если что-то не так — "
                                "опишите это Codex своими словами.");
}

// Empty when no lesson is running, so the caller needs no separate check.
QStringList ResultPanel::lessonChecks() const
{
    const std::optional<LearningExample> lesson = _hub->lesson();
    return lesson ? lesson->checks : QStringList();
}

QStringList ResultPanel::files() const
{
    return controller().files;
}

QString ResultPanel::filesTitle() const
{
    return QStringLiteral("Файлы · %1").arg(controller().files.size());
}

// Rows keep the order of the controller's items, because a row's index is what `showWorkItem`
// looks up.
QVariantList ResultPanel::workItems() const
{
    QVariantList rows;
    for (const Json &item : controller().workItems)
        rows << workItemRow(item);
    return rows;
}

QString ResultPanel::workTitle() const
{
    return QStringLiteral("Что делал Codex · %1").arg(controller().workItems.size());
}

// Any type other than the two named, and an item that is not an object, is shown as a command.
QVariantMap ResultPanel::workItemRow(const Json &item)
{
    const QString type = item.is_object() ? jsonString(item, "type") : QString();
    QVariantMap row;
    if (type == QLatin1String("fileChange")) {
        row.insert(QStringLiteral("icon"), QStringLiteral("edit-document"));
        row.insert(QStringLiteral("text"), QStringLiteral("Изменение файлов"));
    } else if (type == QLatin1String("mcpToolCall")) {
        row.insert(QStringLiteral("icon"), QStringLiteral("terminal"));
        row.insert(QStringLiteral("text"), QStringLiteral("Вызов инструмента"));
    } else {
        // The exit code comes before the status: an item with exit code 0 and status "completed"
        // reads "Команда · 0". With neither, the item is taken to be still running.
        QString state = firstPresent(item, {"exitCode", "status"});
        if (state.isEmpty())
            state = QStringLiteral("в работе");
        row.insert(QStringLiteral("icon"), QStringLiteral("terminal"));
        row.insert(QStringLiteral("text"), QStringLiteral("Команда · ") + state);
    }
    return row;
}

// What was done, a blank line, then what came of it: command "ls" with output "a.txt" gives "ls",
// an empty line and "a.txt". The status stands in when there is no output value, and the blank
// line stays even if one half is empty.
QString ResultPanel::workItemDetails(const Json &item)
{
    return firstPresent(item, {"command", "changes", "tool"}) + QStringLiteral("\n\n")
           + firstPresent(item, {"aggregatedOutput", "status"});
}

void ResultPanel::showResult()
{
    if (!openEnabled())
        return;
    _hub->guarded(doShowResult());
}

QCoro::Task<> ResultPanel::doShowResult()
{
    // The address exists only once the preview has started; if starting throws, nothing is opened
    // and the failure goes to `guarded`.
    QCoro::Task<QString> starting = controller().startPreview();
    const QString address = co_await starting;
    QCoro::Task<> opening = DesktopPlatform::openUrl(address);
    co_await opening;
}

void ResultPanel::sendQuickRequest(int index)
{
    // The only bounds check on the index, as `doSendQuickRequest` uses it unchecked.
    if (index < 0 || index >= int(std::size(kQuickRequests)) || !quickRequestsEnabled())
        return;
    _hub->guarded(doSendQuickRequest(index));
}

QCoro::Task<> ResultPanel::doSendQuickRequest(int index)
{
    // The reference stays valid across the wait because the table is static.
    const QuickRequest &request = kQuickRequests[index];
    SendOptions options;
    options.review = request.review;
    QPointer<CoachHome> hub(_hub);
    QCoro::Task<bool> sending = controller().send(QString::fromUtf8(request.prompt), options);
    const bool taken = co_await sending;
    // `send` reports a message it did not take by returning false, so this turns it into a failure
    // that `guarded` can see. If the hub has gone or is disposed, there is nobody to tell and the
    // coroutine ends quietly.
    if (hub && !hub->disposed() && !taken)
        throw Failure(SendReadiness::notTakenText());
}

void ResultPanel::markTried()
{
    if (triedEnabled())
        _hub->setTried(true);
}

void ResultPanel::viewFile(const QString &relativePath)
{
    _hub->guarded(doViewFile(relativePath));
}

// Never suspends, so `_hub` needs no guarding pointer. Being a coroutine, it carries what
// `readProjectFile` throws inside the task given to `guarded`, not straight out of `viewFile`.
QCoro::Task<> ResultPanel::doViewFile(QString relativePath)
{
    if (!projectSelected())
        co_return;
    const QString text = readProjectFile(controller().projectDirectory(), relativePath);
    _hub->details(relativePath, text);
}

// Returns the file's text or throws a `Failure` naming the reason. The checks run from cheap to
// costly: presence and size, then place inside the project, then the kind of the opened file, then
// the content as it is read.
QString ResultPanel::readProjectFile(const QString &projectFolder, const QString &relativePath)
{
    const QString path = projectFolder + QLatin1Char('/') + relativePath;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info {};
    // Whatever the cause of the failed call, a missing folder or a denied one, the person is told
    // the file was not found.
    if (::stat(encoded.constData(), &info) != 0)
        throw Failure(kMissing);
    // Refuses a large file before it is opened; exactly `largestFile` bytes still pass, here and
    // in the loop below.
    if (info.st_size > largestFile)
        throw Failure(kTooLarge);
    // Both paths go through `filepath::real`, so they are compared in the same form. The added
    // slash keeps neighbours out: with the folder "/work/app", "/work/app2/a.txt" does not match.
    const std::optional<QString> file = filepath::real(path);
    const std::optional<QString> folder = filepath::real(projectFolder);
    if (!file || !folder || !file->startsWith(*folder + QLatin1Char('/')))
        throw Failure(kOutside);
    // Opened without waiting and checked on the open descriptor: a FIFO or a device in the
    // project would otherwise hold the window until something writes to it.
    const int fd = ::open(QFile::encodeName(*file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link by now, and
    // that too is reported as not found.
    if (fd < 0)
        throw Failure(kMissing);
    struct stat opened {};
    // Asks about the descriptor, not the path, so the answer holds for the very file that is read
    // below. The descriptor is a plain number that nothing closes by itself, hence the close
    // before each throw.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw Failure(kNotRegular);
    }
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupted the read before any data came is not an error, so the read is
        // repeated.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // The limit is tested after each chunk, so the bytes held exceed it by at most one buffer
        // of 16384.
        bytes.append(buffer, count);
        // The file may have grown since it was measured.
        if (bytes.size() > largestFile) {
            ::close(fd);
            throw Failure(kTooLarge);
        }
    }
    ::close(fd);
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder's result is a lazy proxy, and converting it to `QString` is what does the
    // decoding. With `auto` here, `hasError` below would be asked before anything was decoded.
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw Failure(kNotText);
    return text;
}

void ResultPanel::refreshFiles()
{
    _hub->guarded(controller().refreshFiles());
}

void ResultPanel::showProjectFolder()
{
    if (!hasProjectFolder())
        return;
    // Shows the folder's path as text to read; nothing is opened.
    _hub->details(QStringLiteral("Где находится проект"), controller().projectDirectory());
}

void ResultPanel::showWorkItem(int index)
{
    const Json &items = controller().workItems;
    // The list may have been replaced since the row was drawn, so an index past its end is
    // ignored.
    if (index < 0 || index >= int(items.size()))
        return;
    _hub->details(QStringLiteral("Фактическое действие Codex"), workItemDetails(items[size_t(index)]));
}

void ResultPanel::openProjectInfo()
{
    // The panel only asks; showing the information is up to whoever listens to the signal.
    Q_EMIT projectInfoRequested();
}

} // namespace tessary
