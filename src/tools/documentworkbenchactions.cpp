// The workbench's actions that wait for the document tool, a dialog program or the
// assistant. Each runs through `run`, one at a time; after every wait it changes the
// screen only while the screen is still there.

#include "tools/documentworkbench.h"

#include "common/failure.h"

#include <QCoroSignal>
#include <stdexcept>

namespace tessary {

namespace {

// Used by drive for a std::exception other than Failure, whose own message is shown instead.
const QString genericFailure = QStringLiteral("Не удалось выполнить действие с документом.");

// An answer of the tool whose shape is not the one the screen reads; shown as the
// generic failure, like every failure that brings no text for the person.
[[noreturn]] void shapeFailure(const char *what)
{
    throw std::runtime_error(std::string("Unexpected document tool answer: ") + what);
}

// A document view: a text "id", a "name", "blocks" of text "locator" and "text".
Json checkedView(Json view)
{
    // Checked once here because later steps read these members without a test: the comparison and
    // composeSources copy "id" and "locator" straight into requests. An empty "blocks" array
    // passes, as a document with nothing to show.
    if (!jsonIsString(view, "id"))
        shapeFailure("document id");
    const Json blocks = jsonMember(view, "blocks");
    if (!blocks.is_array())
        shapeFailure("blocks");
    for (const Json &block : blocks) {
        if (!jsonIsString(block, "locator") || !jsonIsString(block, "text"))
            shapeFailure("block");
    }
    return view;
}

// The id goes back in the JSON type it came in, number or text, without a detour through a string.
Json idArgument(const char *key, const Json &value)
{
    Json args = Json::object();
    args[key] = value;
    return args;
}

// The name the save dialog proposes: only the last part of the result's name, so that a
// name the tool gives cannot preset a folder elsewhere.
QString proposedFileName(const QString &name)
{
    // Without a slash lastIndexOf gives -1, so the name is taken from 0, whole. "../a.txt" becomes
    // "a.txt", while "reports/" leaves nothing and falls back to the default name.
    const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("Результат");
    return last;
}

// The dialog's own failure is no text for the person: it turns into the generic one.
QCoro::Task<std::optional<QString>> askDialog(std::function<QCoro::Task<std::optional<QString>>(QString)> dialog,
                                              QString argument)
{
    if (!dialog)
        throw std::runtime_error("No file dialog");
    try {
        QCoro::Task<std::optional<QString>> asking = dialog(argument);
        co_return co_await asking;
    } catch (const std::exception &error) {
        // A plain runtime_error carries over the text but not the type, so drive cannot take its
        // Failure branch and show a dialog program's wording to the person.
        throw std::runtime_error(error.what());
    }
}

} // namespace

// Static, because the object may already be deleted when a resumed action asks. The pointer is
// tested first; `_gone` covers the time when the destructor is running and the pointer is not yet
// null.
bool DocumentWorkbench::alive(const QPointer<DocumentWorkbench> &workbench)
{
    return workbench && !workbench->_gone;
}

void DocumentWorkbench::setBusy(bool busy)
{
    if (busy == _busy)
        return;
    _busy = busy;
    Q_EMIT changed();
}

void DocumentWorkbench::setError(const QString &text)
{
    if (text == _errorText)
        return;
    _errorText = text;
    Q_EMIT changed();
}

// A request made while busy is dropped, not queued. QCoro starts a task at once, so drive has set
// `_busy` before control returns here and a second click cannot start a parallel action.
void DocumentWorkbench::run(Action action)
{
    if (_busy)
        return;
    drive(std::move(action));
}

QCoro::Task<> DocumentWorkbench::drive(Action action)
{
    // Taken before the first wait: afterwards `this` may be gone, and the object is reached only
    // through `self` once alive() agrees.
    QPointer<DocumentWorkbench> self(this);
    setError(QString());
    setBusy(true);
    // Failures have to end here, for run discards the returned task and nobody would see an
    // exception that escaped it. An action that stops early with co_return, as after a cancelled
    // dialog, leaves the error text empty.
    try {
        QCoro::Task<> running = action();
        co_await running;
    } catch (const Failure &failure) {
        if (alive(self))
            self->setError(failure.message());
    } catch (const std::exception &) {
        if (alive(self))
            self->setError(genericFailure);
    }
    // Reached after success, an early end and a failure alike; otherwise one failed action would
    // make run refuse all later ones.
    if (alive(self))
        self->setBusy(false);
}

void DocumentWorkbench::start()
{
    refreshResults();
}

void DocumentWorkbench::refreshResults()
{
    run([this] { return doRefresh(); });
}

QCoro::Task<> DocumentWorkbench::doRefresh()
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<Json> listing = _client.call(QStringLiteral("list"), Json::object());
    Json answer = co_await listing;
    if (!alive(self))
        co_return;
    // Tens of thousands of results are moved, not copied, on their way to the list.
    Json artifacts = answer.is_object() && answer.contains("artifacts") ? std::move(answer["artifacts"]) : Json();
    // A missing "artifacts" member arrives here as null and fails like one of a wrong type. All
    // shape checks come before the first change of state, so a malformed answer leaves the old
    // list and the recognition setting as they were.
    if (!artifacts.is_array())
        shapeFailure("artifacts");
    for (const Json &artifact : artifacts) {
        if (!artifact.is_object())
            shapeFailure("artifact");
    }
    // Moving "artifacts" out left the rest of the answer intact. Capabilities may be absent, which
    // counts as no text recognition; anything else that is not an object is a failure.
    const Json capabilities = jsonMember(answer, "capabilities");
    if (!capabilities.is_null() && !capabilities.is_object())
        shapeFailure("capabilities");
    const bool ocr = jsonIsTrue(capabilities, "ocr_available");
    if (ocr != _ocrAvailable) {
        _ocrAvailable = ocr;
        Q_EMIT changed();
    }
    setResults(std::move(artifacts));
}

// The file dialog, then the chosen file into the tool: its view, or none when cancelled.
QCoro::Task<std::optional<Json>> DocumentWorkbench::choose()
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<std::optional<QString>> asking = askDialog(_services.chooseFile, QString::fromUtf8(chooseTitle));
    const std::optional<QString> path = co_await asking;
    // A cancelled dialog is no error: the empty result makes the caller stop without a message.
    if (!path || !alive(self))
        co_return std::nullopt;
    Json args = Json::object();
    args["path"] = toStd(*path);
    // Both are needed, since a refresh can withdraw the component while the person's earlier
    // choice is still true.
    args["ocr"] = _ocrChoice && _ocrAvailable;
    QCoro::Task<Json> importing = _client.call(QStringLiteral("owner_import"), args, true);
    Json view = co_await importing;
    // Checking the view touches no member, so it needs no alive() test; doOpen and doCompare make
    // that test before they use the view.
    co_return checkedView(std::move(view));
}

void DocumentWorkbench::open()
{
    run([this] { return doOpen(); });
}

QCoro::Task<> DocumentWorkbench::doOpen()
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<std::optional<Json>> choosing = choose();
    std::optional<Json> view = co_await choosing;
    if (!view || !alive(self))
        co_return;
    // Nothing changes until a checked view is in hand, so a cancelled or failed opening keeps the
    // current document. Inputs and result belong to the document before and are dropped;
    // `_selections` can stay, for its keys carry the document id.
    _focus.reset();
    _inputs = Json::object();
    _calculation = nullptr;
    showDocument(std::move(*view));
    Q_EMIT calculationChanged();
}

void DocumentWorkbench::compare()
{
    run([this] { return doCompare(); });
}

QCoro::Task<> DocumentWorkbench::doCompare()
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<std::optional<Json>> choosing = choose();
    const std::optional<Json> second = co_await choosing;
    // The shown document is the left side of the comparison; without this test its id would be
    // read from null.
    if (!second || !alive(self) || !hasDocument())
        co_return;
    const QString leftName = documentName();
    Json args = Json::object();
    args["left"] = _document["id"];
    args["right"] = (*second)["id"];
    QCoro::Task<Json> comparing = _client.call(QStringLiteral("compare"), args);
    const Json answer = co_await comparing;
    if (!alive(self))
        co_return;
    const Json changes = jsonMember(answer, "changes");
    if (!changes.is_array())
        shapeFailure("changes");
    // The changes are collected in a local list first, so a malformed one fails before the dialog
    // opens and never shows half a comparison.
    QVariantList shown;
    for (const Json &change : changes) {
        QVariantMap entry;
        for (const char *side : {"before", "after"}) {
            const Json elements = jsonMember(change, side);
            // Both sides must be present. An empty array is fine and gives a side without lines.
            if (!elements.is_array())
                shapeFailure(side);
            QStringList lines;
            for (const Json &element : elements)
                lines << differenceLine(element);
            entry.insert(QString::fromLatin1(side), lines);
        }
        shown << entry;
    }
    _differences.clear();
    _differences.insert(QStringLiteral("title"), QStringLiteral("Отличия: ") + leftName + QStringLiteral(" и ")
                                                     + jsonValueText(jsonMember(*second, "name")));
    _differences.insert(QStringLiteral("changes"), shown);
    Q_EMIT differencesChanged();
    // The action stays busy until the person closes the dialog.
    co_await qCoro(this, &DocumentWorkbench::differencesClosed);
}

void DocumentWorkbench::compute()
{
    run([this] { return doCompute(); });
}

QCoro::Task<> DocumentWorkbench::doCompute()
{
    QPointer<DocumentWorkbench> self(this);
    Json args = Json::object();
    args["expression"] = toStd(_expression);
    args["inputs"] = _inputs;
    QCoro::Task<Json> calculating = _client.call(QStringLiteral("calculate"), args);
    Json answer = co_await calculating;
    if (!alive(self))
        co_return;
    // The text is built before `answer` is moved into `_calculation`. It replaces the composer's
    // text, and its line break later makes two paragraphs there: the result, then the expression
    // as the tool returned it.
    const QString text = QStringLiteral("Результат: ") + jsonValueText(jsonMember(answer, "value"))
                         + QStringLiteral("\nРасчёт: ") + jsonValueText(jsonMember(answer, "expression"));
    _calculation = std::move(answer);
    Q_EMIT calculationChanged();
    setResultText(text);
}

// The calculation's inputs when there are any, else the first five blocks with text of the
// shown document, whatever the search or the focus shows.
Json DocumentWorkbench::composeSources() const
{
    // Inputs go out as they are stored, with number format and any span, so the copy can be traced
    // to the very characters used in the calculation.
    if (!_inputs.empty()) {
        Json sources = Json::array();
        for (auto entry = _inputs.begin(); entry != _inputs.end(); ++entry)
            sources.push_back(entry.value());
        return sources;
    }
    Json sources = Json::array();
    for (const Json &block : jsonList(_document, "blocks")) {
        // The limit counts accepted blocks, not visited ones: if the first of seven blocks is
        // empty, the second to the sixth are taken.
        if (sources.size() == 5)
            break;
        if (jsonString(block, "text").isEmpty())
            continue;
        sources.push_back(Json::object({{"document_id", _document["id"]}, {"locator", block["locator"]}}));
    }
    return sources;
}

void DocumentWorkbench::compose()
{
    run([this] { return doCompose(); });
}

QCoro::Task<> DocumentWorkbench::doCompose()
{
    QPointer<DocumentWorkbench> self(this);
    // Empty lines are kept as empty paragraphs: "a", a blank line and "b" give three entries, and
    // an empty text gives one empty entry.
    Json paragraphs = Json::array();
    for (const QString &paragraph : _resultText.split(QLatin1Char('\n')))
        paragraphs.push_back(toStd(paragraph));
    Json rows = Json::array();
    // A blank table sends no rows at all; splitting it would yield a row with an empty cell.
    // Otherwise lines are rows and tabs part the cells, so "a", tab, "b" on one line and "c" on
    // the next give rows of two cells and one.
    if (!_table.trimmed().isEmpty()) {
        for (const QString &line : _table.split(QLatin1Char('\n'))) {
            Json cells = Json::array();
            for (const QString &cell : line.split(QLatin1Char('\t')))
                cells.push_back(toStd(cell));
            rows.push_back(cells);
        }
    }
    Json args = Json::object();
    // The chosen format travels only as the ending of this name, such as "Результат.pdf"; no other
    // argument carries it.
    args["name"] = toStd(QStringLiteral("Результат.") + _outputFormat);
    args["paragraphs"] = paragraphs;
    args["rows"] = rows;
    args["sources"] = composeSources();
    QCoro::Task<Json> composing = _client.call(QStringLiteral("compose"), args);
    Json made = co_await composing;
    if (!alive(self))
        co_return;
    // Selected before the refresh, so that setResults can mark the new result once it is listed.
    // If the refresh fails, the result is still selected and can be saved.
    setSelected(std::move(made));
    // Awaited directly, because refreshResults goes through run, which would drop the request
    // while this action is busy.
    QCoro::Task<> refreshing = doRefresh();
    co_await refreshing;
}

void DocumentWorkbench::openResult(int index)
{
    if (index < 0 || std::size_t(index) >= _results.size())
        return;
    // The action gets its own copy of the entry, so it does not depend on `_results` keeping its
    // order or contents during the wait.
    const Json result = _results[std::size_t(index)];
    run([this, result] { return doOpenResult(result); });
}

QCoro::Task<> DocumentWorkbench::doOpenResult(Json result)
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<Json> previewing =
        _client.call(QStringLiteral("owner_preview_artifact"), idArgument("artifact_id", jsonMember(result, "id")), true);
    Json view = checkedView(co_await previewing);
    if (!alive(self))
        co_return;
    // Selection and document change together and only after the preview passed its check; a failed
    // preview leaves both as they were.
    setSelected(std::move(result));
    showDocument(std::move(view));
}

void DocumentWorkbench::openSource(int index)
{
    const Json sources = jsonList(_selected, "sources");
    if (index < 0 || std::size_t(index) >= sources.size())
        return;
    const Json source = sources[std::size_t(index)];
    run([this, source] { return doOpenSource(source); });
}

QCoro::Task<> DocumentWorkbench::doOpenSource(Json source)
{
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<Json> previewing = _client.call(QStringLiteral("preview"), idArgument("ident", jsonMember(source, "document_id")));
    Json view = checkedView(co_await previewing);
    if (!alive(self))
        co_return;
    // Tested before the focus and the search are touched, so a source without a text locator
    // leaves the screen unchanged.
    if (!jsonIsString(source, "locator"))
        shapeFailure("source locator");
    // Focus and search are set before showDocument, which filters by both: a leftover search word
    // could hide the one block the source points to.
    _focus = jsonString(source, "locator");
    _search.clear();
    Q_EMIT searchTextChanged();
    showDocument(std::move(view));
}

void DocumentWorkbench::save()
{
    run([this] { return doSave(); });
}

QCoro::Task<> DocumentWorkbench::doSave()
{
    // With no result selected the action ends quietly, and drive clears the busy state.
    if (_selected.is_null())
        co_return;
    QPointer<DocumentWorkbench> self(this);
    if (!jsonIsString(_selected, "name"))
        shapeFailure("result name");
    const Json artifactId = jsonMember(_selected, "id");
    QCoro::Task<std::optional<QString>> asking = askDialog(_services.chooseDestination,
                                                                  proposedFileName(jsonString(_selected, "name")));
    const std::optional<QString> destination = co_await asking;
    if (!destination || !alive(self))
        co_return;
    Json args = idArgument("artifact_id", artifactId);
    args["destination"] = toStd(*destination);
    // Saving takes two calls: this one returns what the person has to confirm, and
    // "owner_apply_save" follows only after a yes. A refusal sends nothing more to the tool.
    QCoro::Task<Json> preparing = _client.call(QStringLiteral("owner_prepare_save"), args, true);
    const Json prepared = co_await preparing;
    if (!alive(self))
        co_return;
    QCoro::Task<bool> confirming = confirmSave(*destination, prepared);
    const bool confirmed = co_await confirming;
    if (!confirmed || !alive(self))
        co_return;
    // Id and digest are passed on unchanged from the same prepared answer the question was built
    // from, so the request that is applied is the one the person saw.
    Json confirmation = idArgument("request_id", jsonMember(prepared, "id"));
    confirmation["confirmation_digest"] = jsonMember(prepared, "confirmation_digest");
    QCoro::Task<Json> applying = _client.call(QStringLiteral("owner_apply_save"), confirmation, true);
    const Json applied = co_await applying;
    if (!alive(self))
        co_return;
    // The cautious message is the default: any phase but "verified", or none at all, tells the
    // person to check. A backup path is added only to the success message and only when the tool
    // names one.
    QString message = QStringLiteral("Состояние сохранения требует проверки.");
    if (jsonMember(applied, "phase") == Json("verified")) {
        message = QStringLiteral("Файл сохранён и проверен.");
        const QString backup = jsonValueText(jsonMember(applied, "backup_path"));
        if (!backup.isEmpty())
            message += QStringLiteral("\nРезервная копия: ") + backup;
    }
    Q_EMIT notice(message);
}

// Shows the confirmation built from the prepared save and waits for the person: a
// replacement when the tool found a file it expects to replace, else a new copy.
QCoro::Task<bool> DocumentWorkbench::confirmSave(QString destination, Json prepared)
{
    QPointer<DocumentWorkbench> self(this);
    // An absent "expected_old" counts as null and means a new copy. This one flag picks the title,
    // both notes and the button text, so they cannot contradict each other.
    const bool replacement = !jsonMember(prepared, "expected_old").is_null();
    QVariantMap question;
    question.insert(QStringLiteral("title"), replacement ? QStringLiteral("Заменить исходный файл?")
                                                         : QStringLiteral("Сохранить копию?"));
    question.insert(QStringLiteral("path"), destination);
    question.insert(QStringLiteral("note"),
                    replacement ? QStringLiteral("Старая версия останется рядом как резервная копия. При изменении "
                                                 "оригинала замена будет остановлена.")
                                : QStringLiteral("Существующие файлы не будут перезаписаны."));
    question.insert(QStringLiteral("formatNote"),
                    replacement ? QStringLiteral("Сохраняется новый результат. Оформление исходного документа "
                                                 "автоматически не переносится.")
                                : QString());
    for (const auto &[key, name] : {std::pair{"old_preview", "oldPreview"}, std::pair{"new_preview", "newPreview"}}) {
        const Json preview = jsonMember(prepared, key);
        // A missing preview leaves its key out of the map, so QML can tell it from a preview that
        // is empty text.
        if (!preview.is_null())
            question.insert(QString::fromLatin1(name), jsonValueText(preview));
    }
    question.insert(QStringLiteral("confirm"), replacement ? QStringLiteral("Подтверждаю замену") : QStringLiteral("Сохранить"));
    _saveQuestion = question;
    Q_EMIT saveQuestionChanged();
    // A person decides; there is nothing to time out.
    const bool confirmed = co_await qCoro(this, &DocumentWorkbench::saveAnswered);
    // Destroying the workbench answers with false, and the second test refuses even a yes once the
    // screen has gone.
    co_return confirmed && alive(self);
}

void DocumentWorkbench::ask(const QString &prompt)
{
    run([this, prompt] { return doAsk(prompt); });
}

QCoro::Task<> DocumentWorkbench::doAsk(QString prompt)
{
    // Without a document or an assistant the action ends without a message.
    if (!hasDocument() || !_services.onAsk)
        co_return;
    QPointer<DocumentWorkbench> self(this);
    QCoro::Task<> asking = _services.onAsk(prompt, QStringList{documentId()});
    co_await asking;
    // Reached only when the assistant accepted the prompt; a failure goes to drive, which shows it
    // and leaves the screen open. A handler may dispose of the workbench here, which is why drive
    // tests alive() again before clearing the busy state.
    if (alive(self))
        Q_EMIT closeRequested();
}

} // namespace tessary
