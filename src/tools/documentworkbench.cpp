/*
 * Keeps the workbench's state that needs no waiting: the shown document with its focus and search,
 * the calculation inputs, the composer texts, the results and the two dialogs' contents. Setters
 * return early on an unchanged value, then store, refresh what depends on it and emit; getters
 * derive their text from the stored JSON at each read. Several setters also refuse while an action
 * is busy, since the running action works with the same state. The dialogs' answers leave as
 * signals, which wake the action waiting for them.
 */
#include "tools/documentworkbench.h"

#include "tools/documentblocklist.h"
#include "tools/documentresultlist.h"
#include "tools/documentlocatorlabel.h"

#include <array>

namespace tessary {

namespace {

// `value` is what the state holds and the tool receives, `label` is UTF-8 text for the person. The
// position in the array is the index QML binds to, so reordering an array changes what each index
// means.
struct Choice
{
    const char *value;
    const char *label;
};

constexpr std::array<Choice, 2> numberFormats{{
    {"decimal_dot", "Числа: точка — дробная часть"},
    {"decimal_comma", "Числа: запятая — дробная часть"},
}};

constexpr std::array<Choice, 5> outputFormats{{
    {"txt", "TXT"},
    {"pdf", "PDF"},
    {"docx", "DOCX"},
    {"csv", "CSV"},
    {"xlsx", "XLSX"},
}};

// An unknown value gives 0, the first choice, so the bound index stays inside the array.
template<std::size_t N>
int indexOf(const std::array<Choice, N> &choices, const QString &value)
{
    for (std::size_t index = 0; index < N; ++index) {
        if (value == QLatin1String(choices[index].value))
            return int(index);
    }
    return 0;
}

template<std::size_t N>
QStringList labelsOf(const std::array<Choice, N> &choices)
{
    QStringList labels;
    for (const Choice &choice : choices)
        labels << QString::fromUtf8(choice.label);
    return labels;
}

// Code points in the first `units` UTF-16 units of the text: a surrogate pair is one.
int codePointsBefore(const QString &text, int units)
{
    int count = 0;
    const int end = std::min<int>(units, int(text.size()));
    for (int at = 0; at < end; ++at) {
        // For the units a, high surrogate, low surrogate, b and `units` 3 the result is 2: the low
        // half is skipped because the high half before it was counted. A surrogate without its
        // partner counts as one.
        if (at > 0 && text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate())
            continue;
        ++count;
    }
    return count;
}

// The document id is part of the key because two documents can share a locator such as "line:2",
// and their selections must not mix.
QString selectionKey(const QString &documentId, const QString &locator)
{
    return documentId + QLatin1Char(':') + locator;
}

} // namespace

// The parameter `root` is moved from, so the client is built from the member `_root`, which is
// declared before `_client` and thus already set. Both lists are children of the workbench and are
// deleted with it.
DocumentWorkbench::DocumentWorkbench(QString root, bool canAsk, Services services, QObject *parent)
    : QObject(parent)
    , _root(std::move(root))
    , _canAsk(canAsk)
    , _services(std::move(services))
    , _client(_root)
    , _blocks(new DocumentBlockList(this))
    , _resultList(new DocumentResultList(this))
{
}

DocumentWorkbench::~DocumentWorkbench()
{
    // An action waiting on one of the dialogs ends now, without touching the screen.
    _gone = true;
    // A QPointer to this object is still non-null here, for QObject's own destructor clears it
    // later; only `_gone`, set above, makes alive() refuse. The false answer also keeps a waiting
    // save from being taken as confirmed.
    Q_EMIT differencesClosed();
    Q_EMIT saveAnswered(false);
}

void DocumentWorkbench::setWidth(qreal width)
{
    // With the initial width of 0 the comparison holds for exactly 0 only, so the first real width
    // gets through. The signal also serves `twoPanes`, which switches at 1000.
    if (qFuzzyCompare(width, _width))
        return;
    _width = width;
    Q_EMIT widthChanged();
}

void DocumentWorkbench::setOcrChoice(bool choice)
{
    if (_busy || !_ocrAvailable || choice == _ocrChoice)
        return;
    _ocrChoice = choice;
    Q_EMIT changed();
}

// The hint follows from the error text alone, so clearing or replacing the error withdraws it
// under the same `changed` signal.
QString DocumentWorkbench::installHint() const
{
    return _errorText == DocumentClient::notInstalledText() ? DocumentClient::installHint(_client.dataDirectory())
                                                            : QString();
}

QString DocumentWorkbench::ocrNote() const
{
    return _ocrAvailable ? QStringLiteral("Русский и английский. Распознанный текст нужно проверить.")
                         : QStringLiteral("Компонент распознавания на этом устройстве не установлен.");
}

QString DocumentWorkbench::documentName() const
{
    return jsonValueText(jsonMember(_document, "name"));
}

QString DocumentWorkbench::documentId() const
{
    return jsonString(_document, "id");
}

bool DocumentWorkbench::requiresReview() const
{
    return jsonIsTrue(_document, "requires_review");
}

void DocumentWorkbench::setSearchText(const QString &text)
{
    if (text == _search)
        return;
    _search = text;
    refreshBlocks();
    Q_EMIT searchTextChanged();
}

void DocumentWorkbench::showWholeDocument()
{
    if (!_focus)
        return;
    _focus.reset();
    refreshBlocks();
    Q_EMIT documentChanged();
}

// The block list is refilled before the signal, so QML reacting to documentChanged already finds
// the new rows.
void DocumentWorkbench::showDocument(Json view)
{
    _document = std::move(view);
    refreshBlocks();
    Q_EMIT documentChanged();
}

// The shown document's blocks that pass the focus and the search, in their order.
void DocumentWorkbench::refreshBlocks()
{
    std::vector<DocumentBlockList::Row> rows;
    const QString search = _search.toLower();
    const Json blocks = jsonList(_document, "blocks");
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const QString locator = jsonString(blocks[index], "locator");
        const QString text = jsonString(blocks[index], "text");
        if (_focus && locator != *_focus)
            continue;
        if (!search.isEmpty() && !text.toLower().contains(search))
            continue;
        // `index` counts the unfiltered blocks: if a search leaves only the block at position 7,
        // its row is first but still carries 7, the number recordSelection and addInput look up in
        // the document.
        rows.push_back({int(index), locator, documentLocatorLabel(locator), text});
    }
    _blocks->show(std::move(rows));
}

// A later selection in the same block replaces the earlier one. An empty one is stored as well,
// which is how addInput learns that the person has deselected the text.
void DocumentWorkbench::recordSelection(int block, int start, int end)
{
    const Json blocks = jsonList(_document, "blocks");
    if (block < 0 || std::size_t(block) >= blocks.size())
        return;
    _selections[selectionKey(documentId(), jsonString(blocks[std::size_t(block)], "locator"))] = {start, end};
}

void DocumentWorkbench::addInput(int block)
{
    const Json blocks = jsonList(_document, "blocks");
    if (_busy || block < 0 || std::size_t(block) >= blocks.size())
        return;
    const Json &shown = blocks[std::size_t(block)];
    const QString locator = jsonString(shown, "locator");
    // Inputs are dropped only all together, so the size plus one is a free name: after x1 and x2
    // comes x3.
    const QString name = QStringLiteral("x") + QString::number(_inputs.size() + 1);
    Json input = Json::object();
    input["document_id"] = toStd(documentId());
    input["locator"] = toStd(locator);
    input["number_format"] = toStd(_numberFormat);
    const auto selection = _selections.find(selectionKey(documentId(), locator));
    // Without a selection, or with an empty one, no "span" is sent and the input names the block
    // as a whole.
    if (selection != _selections.end() && selection->second.first != selection->second.second) {
        // Selections are measured in UTF-16 units; the tool counts code points.
        const QString text = jsonString(shown, "text");
        input["span"] = Json::array({codePointsBefore(text, selection->second.first),
                                     codePointsBefore(text, selection->second.second)});
    }
    _inputs[toStd(name)] = input;
    QStringList names;
    for (auto entry = _inputs.begin(); entry != _inputs.end(); ++entry)
        names << fromStd(entry.key());
    // Each new input rewrites the expression as the sum of them all, replacing typed text: two
    // inputs give "x1 + x2".
    _expression = names.join(QStringLiteral(" + "));
    Q_EMIT calculationChanged();
    Q_EMIT expressionChanged();
}

void DocumentWorkbench::clearInputs()
{
    if (_busy)
        return;
    _inputs = Json::object();
    _expression.clear();
    _calculation = nullptr;
    Q_EMIT calculationChanged();
    Q_EMIT expressionChanged();
}

QStringList DocumentWorkbench::inputLines() const
{
    QStringList lines;
    for (auto entry = _inputs.begin(); entry != _inputs.end(); ++entry)
        lines << fromStd(entry.key()) + QStringLiteral(": ") + documentLocatorLabel(jsonString(entry.value(), "locator"));
    return lines;
}

QStringList DocumentWorkbench::numberFormatLabels()
{
    return labelsOf(numberFormats);
}

int DocumentWorkbench::numberFormatIndex() const
{
    return indexOf(numberFormats, _numberFormat);
}

// An index outside the array, such as -1 for no choice, is ignored. One format holds for the whole
// calculation, so inputs added earlier are rewritten too.
void DocumentWorkbench::setNumberFormatIndex(int index)
{
    if (_busy || index < 0 || std::size_t(index) >= numberFormats.size())
        return;
    _numberFormat = QString::fromUtf8(numberFormats[std::size_t(index)].value);
    for (auto entry = _inputs.begin(); entry != _inputs.end(); ++entry)
        entry.value()["number_format"] = toStd(_numberFormat);
    Q_EMIT calculationChanged();
}

void DocumentWorkbench::setExpression(const QString &text)
{
    if (text == _expression)
        return;
    _expression = text;
    Q_EMIT expressionChanged();
}

QString DocumentWorkbench::calculationText() const
{
    if (_calculation.is_null())
        return {};
    return QStringLiteral("Результат: ") + jsonValueText(jsonMember(_calculation, "value"))
           + QStringLiteral("\nОкругление: к ближайшему чётному.");
}

// `canCompose` depends on this text and on the table, so either setter must also emit
// composerChanged or the compose button would keep its old state.
void DocumentWorkbench::setResultText(const QString &text)
{
    if (text == _resultText)
        return;
    _resultText = text;
    Q_EMIT resultTextChanged();
    Q_EMIT composerChanged();
}

void DocumentWorkbench::setTableText(const QString &text)
{
    if (text == _table)
        return;
    _table = text;
    Q_EMIT tableTextChanged();
    Q_EMIT composerChanged();
}

QStringList DocumentWorkbench::outputFormatLabels()
{
    return labelsOf(outputFormats);
}

int DocumentWorkbench::outputFormatIndex() const
{
    return indexOf(outputFormats, _outputFormat);
}

void DocumentWorkbench::setOutputFormatIndex(int index)
{
    if (_busy || index < 0 || std::size_t(index) >= outputFormats.size())
        return;
    _outputFormat = QString::fromUtf8(outputFormats[std::size_t(index)].value);
    Q_EMIT outputFormatChanged();
}

bool DocumentWorkbench::canCompose() const
{
    return !_resultText.trimmed().isEmpty() || !_table.trimmed().isEmpty();
}

// No source is skipped, so a row's position here is the index openSource expects.
QVariantList DocumentWorkbench::sources() const
{
    QVariantList rows;
    for (const Json &source : jsonList(_selected, "sources")) {
        QVariantMap row;
        row.insert(QStringLiteral("name"), jsonValueText(jsonMember(source, "name")));
        row.insert(QStringLiteral("label"), documentLocatorLabel(jsonValueText(jsonMember(source, "locator"))));
        rows << row;
    }
    return rows;
}

// The rows are built before `results` is moved away. List and `_results` keep the same order,
// which lets openResult take a row number as its index, and the selection is found again by id in
// the new rows.
void DocumentWorkbench::setResults(Json results)
{
    _resultList->show(DocumentResultList::rowsOf(results), jsonMember(_selected, "id"));
    _results = std::move(results);
    Q_EMIT resultsChanged();
}

// The result may not be listed yet, as right after composing: then no row is marked until
// setResults brings a list that contains it.
void DocumentWorkbench::setSelected(Json result)
{
    _selected = std::move(result);
    _resultList->select(jsonMember(_selected, "id"));
    Q_EMIT resultsChanged();
}

// Clearing first makes a second call return at the check, so the waiting comparison is released
// once per dialog.
void DocumentWorkbench::closeDifferences()
{
    if (_differences.isEmpty())
        return;
    _differences.clear();
    Q_EMIT differencesChanged();
    Q_EMIT differencesClosed();
}

// An answer counts only while a question is open; a second click finds it cleared and sends
// nothing.
void DocumentWorkbench::answerSave(bool confirmed)
{
    if (_saveQuestion.isEmpty())
        return;
    _saveQuestion.clear();
    Q_EMIT saveQuestionChanged();
    Q_EMIT saveAnswered(confirmed);
}

// Deletion waits for the event loop because QML calls this on the very object that goes away.
void DocumentWorkbench::dispose()
{
    deleteLater();
}

QStringList DocumentWorkbench::prompts()
{
    return {QStringLiteral("Сделай краткое содержание"), QStringLiteral("Найди ключевые сведения"),
            QStringLiteral("Переведи документ на русский"), QStringLiteral("Подготовь отредактированную копию")};
}

// A locator "line:12" with the text "abc" gives "Строка 12: abc".
QString DocumentWorkbench::differenceLine(const Json &element) const
{
    return documentLocatorLabel(jsonValueText(jsonMember(element, "locator"))) + QStringLiteral(": ")
           + jsonValueText(jsonMember(element, "text"));
}

} // namespace tessary
