/*
 * Runs one document operation as a child process and returns its result or throws a Failure with a
 * text for the person. call() gets the binding, builds the command line and the request line, runs
 * the process, then checks its outcome, encoding, length and JSON shape in that order. A refusal
 * by the tool itself passes through codeText() and documentErrorLabel() to become a sentence.
 */
#include "tools/documentclient.h"

#include "common/backgroundjson.h"
#include "common/failure.h"
#include "tools/documenttoolrun.h"
#include "tools/toolbinding.h"

#include <QStringDecoder>
#include <optional>
#include <utility>
#include <vector>

namespace tessary {
namespace {

const QString failedRun = QStringLiteral("Обработчик документов завершился с ошибкой");

// Every UTF-16 unit comes from at least one byte and at most three, so this many bytes
// always decode to more characters than an answer may have.
constexpr qsizetype outputCap = DocumentClient::maxAnswerLength * 3 + 3;

QString decodeStrictUtf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call. hasError() is meaningful only after the decoding below.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw Failure(QStringLiteral("Ответ обработчика документов не в UTF-8"));
    return text;
}

QString codeText(const Json &answer)
{
    // Gives a printable code for any answer: {"ok": false} yields "null", a string is used as it
    // is, and a code of 42 yields "42".
    const auto found = answer.find("code");
    if (found == answer.end())
        return QStringLiteral("null");
    if (found->is_string())
        return fromStd(found->get<std::string>());
    return fromStd(compactJson(*found));
}

} // namespace

DocumentClient::DocumentClient(QString dataDirectory)
    : _dataDirectory(std::move(dataDirectory))
{
}

QString DocumentClient::documentErrorLabel(const QString &code)
{
    static const std::vector<std::pair<QString, QString>> labels = {
        {QStringLiteral("destination_changed_since_confirmation"),
         QStringLiteral("Оригинал изменился после выбора. Проверьте новую версию перед заменой.")},
        {QStringLiteral("save_outcome_requires_review"),
         QStringLiteral("Исход сохранения требует сверки. Повторная замена не выполнялась; проверьте оригинал и резервную копию.")},
        {QStringLiteral("destination_extension_must_match"),
         QStringLiteral("Выберите расширение, соответствующее формату результата.")},
        {QStringLiteral("office_active_content_not_supported"),
         QStringLiteral("Документ содержит макросы или встроенные активные объекты. Такая обработка не поддерживается.")},
        {QStringLiteral("office_external_resource_denied"),
         QStringLiteral("Документ требует внешних связанных данных. Автоматическая загрузка запрещена.")},
        {QStringLiteral("text_encoding_requires_utf8_or_utf16"),
         QStringLiteral("Сохраните текст в UTF-8 или UTF-16 и откройте снова.")},
        {QStringLiteral("calculation_input_not_decimal"),
         QStringLiteral("Для расчёта выберите ячейки с однозначными числами, например 1250.50.")},
        {QStringLiteral("calculation_operation_not_allowed"),
         QStringLiteral("Используйте +, -, *, /, SUM, AVERAGE, MIN, MAX или ROUND.")},
        {QStringLiteral("converter_dependency_missing"),
         QStringLiteral("На этом устройстве отсутствует необходимый компонент обработки.")},
        {QStringLiteral("native_safe_replace_unavailable"),
         QStringLiteral("На этом устройстве отсутствует необходимый компонент обработки.")},
        {QStringLiteral("converter_failed_or_sandbox_unavailable"),
         QStringLiteral("Не удалось безопасно обработать документ. Изоляция не отключалась.")},
        {QStringLiteral("document_format_not_supported"), QStringLiteral("Поддерживаются TXT, PDF, DOCX, CSV и XLSX.")},
    };
    // The whole code must match. An unknown one is appended to the general sentence, so it still
    // reaches the person.
    for (const auto &[known, text] : labels) {
        if (known == code)
            return text;
    }
    return QStringLiteral("Не удалось выполнить действие с документом. Код: ") + code;
}

QString DocumentClient::notInstalledText()
{
    return QStringLiteral("Обработка документов на этом устройстве ещё не установлена");
}

QString DocumentClient::installHint(const QString &dataDirectory)
{
    return QStringLiteral("Обработка документов — отдельная программа на Python, в Тессари она не входит. Установите её "
                          "собственным установщиком: он кладёт программу в папку «%1/runtime/document-tools», а её "
                          "описание, файл «binding.json» с контрольными суммами всех её файлов и путём к Python, — в "
                          "папку «%1/documents». Тессари проверяет установку по этому описанию перед каждым действием "
                          "и не запускает программу, файлы которой изменились. После установки нажмите «Обновить "
                          "результаты».")
        .arg(dataDirectory);
}

QCoro::Task<Json> DocumentClient::call(QString operation, Json args, bool owner)
{
    // The directory and the time limit are copied before the first wait, so a later setTimeout()
    // does not affect a call already under way.
    const QString dataDirectory = _dataDirectory;
    const std::chrono::milliseconds timeout = _timeout;
    // Looked up anew on each call, so an installation made meanwhile is found without a new
    // client. An empty result means not installed; a failed check leaves through its own
    // exception.
    const std::optional<Json> binding = co_await documentBinding(dataDirectory);
    if (!binding)
        throw Failure(notInstalledText());
    QStringList arguments;
    // "-I" is Python's isolated mode, which ignores the PYTHON* environment variables and the
    // user's site directory. It must stand before the script, because what follows the script goes
    // to the tool.
    arguments << QStringLiteral("-I") << jsonString(*binding, "entry") << QStringLiteral("--root")
              << jsonString(*binding, "root");
    if (owner)
        arguments << QStringLiteral("--owner");
    Json request = Json::object();
    request["operation"] = toStd(operation);
    request["args"] = std::move(args);
    // JSON escapes a newline inside a string, so the one added here is the only one and ends the
    // request.
    const QByteArray line = compactJsonBytes(request) + '\n';
    const QString program = jsonString(*binding, "python");
    const DocumentToolRun run = co_await DocumentToolRun::run(program, arguments, line, timeout, outputCap);
    // Tested before the exit code, so that a run that was stopped gets the text warning against
    // repeating a save blindly.
    if (run.timedOut)
        throw Failure(QStringLiteral("Обработка заняла слишком много времени. Проверьте состояние перед повтором сохранения."));
    // A tool that reports its own error code must therefore still exit with 0; otherwise its
    // answer is not read.
    if (run.exitCode != 0 || run.overflow)
        throw Failure(failedRun);
    const QString text = decodeStrictUtf8(run.output);
    // The byte cap alone is too loose: 4000001 ASCII characters take 4000001 bytes, well under
    // 12000003, and are refused only here.
    if (text.size() > maxAnswerLength)
        throw Failure(failedRun);
    // Up to millions of characters: read off the window's thread.
    QCoro::Task<Json> parsing = parseJsonInBackground(run.output);
    Json answer = co_await parsing;
    if (answer.is_discarded())
        throw Failure(QStringLiteral("Ответ обработчика документов не является JSON"));
    if (!answer.is_object())
        throw Failure(QStringLiteral("Ответ обработчика документов не является объектом"));
    const auto ok = answer.find("ok");
    // Only the JSON value true counts; 1, "true" or a missing "ok" leads to the error text below.
    if (ok != answer.end() && *ok == Json(true)) {
        const auto result = answer.find("result");
        if (result == answer.end() || !result->is_object())
            throw Failure(QStringLiteral("Ответ обработчика документов без результата"));
        co_return std::move(*result);
    }
    throw Failure(documentErrorLabel(codeText(answer)));
}

} // namespace tessary
