#pragma once

#include "common/json.h"
#include "tools/documentclient.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace tessary {

class DocumentBlockList;
class DocumentResultList;

// The document workbench: a file opened through the document tool is read block by block
// with where each block stands, searched, compared with a second file; numbers picked in
// it make a checked calculation; a new copy is composed from traceable sources, and a
// result is saved where the person chooses, a replacement only after they confirm it. In
// the studio it also hands a prompt about the shown document to the assistant.
//
// Every action that reaches the tool, a dialog program or the assistant runs one at a time
// through `run`; what it changes it changes only while the screen is still there. The
// screen's QML binds to these properties and calls the invokables; the two dialogs are
// asked for through `differences` and `saveQuestion` and answered back.
class DocumentWorkbench : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by start-up or the studio hub")
    Q_MOC_INCLUDE("tools/documentblocklist.h")
    Q_MOC_INCLUDE("tools/documentresultlist.h")
    Q_PROPERTY(bool canAsk READ canAsk CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // While the document tool is not installed: what installing it takes; else "".
    Q_PROPERTY(QString installHint READ installHint NOTIFY changed)
    Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY widthChanged)
    Q_PROPERTY(bool twoPanes READ twoPanes NOTIFY widthChanged)
    Q_PROPERTY(bool ocrAvailable READ ocrAvailable NOTIFY changed)
    Q_PROPERTY(bool ocrChoice READ ocrChoice WRITE setOcrChoice NOTIFY changed)
    Q_PROPERTY(QString ocrNote READ ocrNote NOTIFY changed)
    Q_PROPERTY(bool hasDocument READ hasDocument NOTIFY documentChanged)
    Q_PROPERTY(QString documentName READ documentName NOTIFY documentChanged)
    Q_PROPERTY(bool requiresReview READ requiresReview NOTIFY documentChanged)
    Q_PROPERTY(bool focused READ focused NOTIFY documentChanged)
    Q_PROPERTY(tessary::DocumentBlockList *blocks READ blocks CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(QStringList inputLines READ inputLines NOTIFY calculationChanged)
    Q_PROPERTY(QStringList numberFormatLabels READ numberFormatLabels CONSTANT)
    Q_PROPERTY(int numberFormat READ numberFormatIndex WRITE setNumberFormatIndex NOTIFY calculationChanged)
    Q_PROPERTY(QString expression READ expression WRITE setExpression NOTIFY expressionChanged)
    Q_PROPERTY(QString calculationText READ calculationText NOTIFY calculationChanged)
    Q_PROPERTY(QString resultText READ resultText WRITE setResultText NOTIFY resultTextChanged)
    Q_PROPERTY(QString tableText READ tableText WRITE setTableText NOTIFY tableTextChanged)
    Q_PROPERTY(QStringList outputFormatLabels READ outputFormatLabels CONSTANT)
    Q_PROPERTY(int outputFormat READ outputFormatIndex WRITE setOutputFormatIndex NOTIFY outputFormatChanged)
    Q_PROPERTY(bool canCompose READ canCompose NOTIFY composerChanged)
    Q_PROPERTY(tessary::DocumentResultList *results READ results CONSTANT)
    Q_PROPERTY(bool hasSelectedResult READ hasSelectedResult NOTIFY resultsChanged)
    Q_PROPERTY(QVariantList sources READ sources NOTIFY resultsChanged)
    Q_PROPERTY(QVariantMap differences READ differences NOTIFY differencesChanged)
    Q_PROPERTY(QVariantMap saveQuestion READ saveQuestion NOTIFY saveQuestionChanged)

public:
    // What the screen uses beyond the document tool: the desktop's two file dialogs (each
    // gives none when the person cancels) and, in the studio only, the assistant.
    struct Services
    {
        std::function<QCoro::Task<std::optional<QString>>(QString title)> chooseFile;
        std::function<QCoro::Task<std::optional<QString>>(QString proposedName)> chooseDestination;
        // Hands a prompt about these documents to the assistant; fails with the message the
        // screen shows. Empty: the screen cannot ask.
        std::function<QCoro::Task<>(QString prompt, QStringList documentIds)> onAsk;
    };

    // `root` is the data directory whose document tool the screen works with; `canAsk`
    // lets the prompt buttons work.
    DocumentWorkbench(QString root, bool canAsk, Services services, QObject *parent = nullptr);
    ~DocumentWorkbench() override;

    static bool twoPanesAt(qreal width) { return width >= 1000; }
    static constexpr const char *chooseTitle = "Выберите TXT, PDF, DOCX, CSV или XLSX";

    bool canAsk() const { return _canAsk; }
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    QString installHint() const;
    qreal width() const { return _width; }
    void setWidth(qreal width);
    bool twoPanes() const { return twoPanesAt(_width); }

    bool ocrAvailable() const { return _ocrAvailable; }
    bool ocrChoice() const { return _ocrChoice; }
    void setOcrChoice(bool choice);
    QString ocrNote() const;

    bool hasDocument() const { return !_document.is_null(); }
    QString documentName() const;
    QString documentId() const;
    bool requiresReview() const;
    bool focused() const { return _focus.has_value(); }
    DocumentBlockList *blocks() const { return _blocks; }
    QString searchText() const { return _search; }
    void setSearchText(const QString &text);

    // "x1: Строка 2" for each calculation input, in order.
    QStringList inputLines() const;
    const Json &inputs() const { return _inputs; }
    static QStringList numberFormatLabels();
    int numberFormatIndex() const;
    void setNumberFormatIndex(int index);
    QString numberFormat() const { return _numberFormat; }
    QString expression() const { return _expression; }
    void setExpression(const QString &text);
    // "Результат: …" with the rounding rule, or "" without a calculation result.
    QString calculationText() const;

    QString resultText() const { return _resultText; }
    void setResultText(const QString &text);
    QString tableText() const { return _table; }
    void setTableText(const QString &text);
    static QStringList outputFormatLabels();
    int outputFormatIndex() const;
    void setOutputFormatIndex(int index);
    QString outputFormat() const { return _outputFormat; }
    bool canCompose() const;

    // The results the tool listed, the selected one marked.
    DocumentResultList *results() const { return _resultList; }
    bool hasSelectedResult() const { return !_selected.is_null(); }
    // The selected result's sources: {"name", "label"}.
    QVariantList sources() const;

    // The open differences dialog: {"title", "changes": [{"before": [lines], "after": [lines]}]};
    // empty while it is closed.
    QVariantMap differences() const { return _differences; }
    // The open save confirmation: {"title", "path", "note", "formatNote", "oldPreview",
    // "newPreview", "confirm"}; empty while it is closed.
    QVariantMap saveQuestion() const { return _saveQuestion; }

    // Makes the client's first read of the results.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refreshResults();
    Q_INVOKABLE void open();
    Q_INVOKABLE void compare();
    Q_INVOKABLE void showWholeDocument();
    // The person's selection inside a shown block (`block` as the block list gives it),
    // in the text's UTF-16 positions.
    Q_INVOKABLE void recordSelection(int block, int start, int end);
    Q_INVOKABLE void addInput(int block);
    Q_INVOKABLE void clearInputs();
    Q_INVOKABLE void compute();
    Q_INVOKABLE void compose();
    Q_INVOKABLE void openResult(int index);
    Q_INVOKABLE void openSource(int index);
    Q_INVOKABLE void save();
    Q_INVOKABLE void ask(const QString &prompt);
    Q_INVOKABLE void closeDifferences();
    Q_INVOKABLE void answerSave(bool confirmed);
    // The screen has gone: the state goes with it; an action still running ends quietly.
    Q_INVOKABLE void dispose();

    // The prompts the assistant can be given about the shown document.
    Q_INVOKABLE static QStringList prompts();

Q_SIGNALS:
    void changed();
    void widthChanged();
    void documentChanged();
    void searchTextChanged();
    void calculationChanged();
    void expressionChanged();
    void resultTextChanged();
    void tableTextChanged();
    void outputFormatChanged();
    void composerChanged();
    void resultsChanged();
    void differencesChanged();
    void saveQuestionChanged();
    // A short message for the bottom of the screen.
    void notice(const QString &message);
    // The request went to the assistant: the screen leads back to the studio.
    void closeRequested();
    void differencesClosed();
    void saveAnswered(bool confirmed);

private:
    using Action = std::function<QCoro::Task<>()>;
    void run(Action action);
    QCoro::Task<> drive(Action action);
    static bool alive(const QPointer<DocumentWorkbench> &workbench);

    QCoro::Task<> doRefresh();
    QCoro::Task<std::optional<Json>> choose();
    QCoro::Task<> doOpen();
    QCoro::Task<> doCompare();
    QCoro::Task<> doCompute();
    QCoro::Task<> doCompose();
    QCoro::Task<> doOpenResult(Json result);
    QCoro::Task<> doOpenSource(Json source);
    QCoro::Task<> doSave();
    QCoro::Task<> doAsk(QString prompt);
    QCoro::Task<bool> confirmSave(QString destination, Json prepared);

    void showDocument(Json view);
    void refreshBlocks();
    void setBusy(bool busy);
    void setError(const QString &text);
    void setResults(Json results);
    void setSelected(Json result);
    Json composeSources() const;
    QString differenceLine(const Json &element) const;

    QString _root;
    bool _canAsk;
    Services _services;
    DocumentClient _client;
    DocumentBlockList *_blocks;
    DocumentResultList *_resultList;
    bool _busy = false;
    bool _gone = false;
    QString _errorText;
    qreal _width = 0;
    bool _ocrAvailable = false;
    bool _ocrChoice = false;
    Json _document;
    std::optional<QString> _focus;
    Json _selected;
    Json _results = Json::array();
    Json _inputs = Json::object();
    QString _numberFormat = QStringLiteral("decimal_dot");
    QString _outputFormat = QStringLiteral("txt");
    Json _calculation;
    std::map<QString, std::pair<int, int>> _selections;
    QString _search;
    QString _expression;
    QString _resultText;
    QString _table;
    QVariantMap _differences;
    QVariantMap _saveQuestion;
};

} // namespace tessary
