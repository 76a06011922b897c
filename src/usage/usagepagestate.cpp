/*
 * Holds the state of the usage page: the period and filters the user sets, the report last kept,
 * and the texts, choices and table rows drawn from it. A setter checks its input, changes a
 * setting and calls `edit`, which drops the report; `fetch` then asks the ledger for a new one,
 * and the getters read what it stored. `changed` tells the view to read them again. `_generation`
 * ties a running fetch to the state it began with: an edit, a loss or change of access, or `close`
 * raises it, and the late answer is ignored.
 */
#include "usage/usagepagestate.h"

#include "usage/usageaccounting.h"
#include "usage/usagereportformat.h"

#include <QTime>

namespace tessary {
namespace {

namespace Format = UsageReportFormat;

constexpr qint64 page = UsageAccounting::reportPage;
constexpr qint64 day = 24 * 60 * 60;

// Positions match `operations`; `setOperation` and `operationIndex` have the count of three
// written in.
const char *const operationValues[] = {"all", "coding", "household"};
// In the order of the six token columns in `columns`; `rows` writes one cell per key.
const char *const countCells[] = {"input_tokens", "cached_input_tokens", "cache_write_input_tokens",
                                  "output_tokens", "reasoning_output_tokens", "total_tokens"};

QDateTime todayStart()
{
    return QDateTime(QDate::currentDate(), QTime(0, 0));
}

QVariantMap choice(const QString &text, const QVariant &value)
{
    // An invalid QVariant as `value` means no filter; the setters and index getters test `isValid`
    // for it.
    return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("value"), value}};
}

QVariantMap tile(const char *caption, const Json &value)
{
    return QVariantMap{{QStringLiteral("caption"), QString::fromUtf8(caption)},
                       {QStringLiteral("value"), Format::number(value)}};
}

// More users or agent accounts than this are not listed: a table and a chooser of
// thousands would hold the window.
constexpr std::size_t listedMost = 200;

// Only objects of a list the answer holds, copied, at most `most` of them.
Json objectsOf(const Json &list, std::size_t most)
{
    Json kept = Json::array();
    if (!list.is_array())
        return kept;
    for (const Json &entry : list) {
        // The cap counts kept entries, so entries that are no objects use up no place.
        if (kept.size() >= most)
            break;
        if (entry.is_object())
            kept.push_back(entry);
    }
    return kept;
}

// A member of the answer read in place, without copying what the page does not keep.
const Json &inPlace(const Json &answer, const char *key)
{
    static const Json absent;
    if (!answer.is_object())
        return absent;
    const auto found = answer.find(key);
    return found == answer.end() ? absent : *found;
}

// What the page keeps of an answer: the parts it shows and at most one page of rows.
Json keptReport(const Json &answer)
{
    Json kept = Json::object();
    for (const char *key : {"summary", "groups", "coverage"})
        kept[key] = jsonObject(answer, key);
    Json items = Json::array();
    const Json &listed = inPlace(answer, "items");
    // An "items" that is no array gives an empty list, and entries past one page are cut even if
    // the answer holds more.
    for (std::size_t place = 0; listed.is_array() && place < listed.size() && qint64(place) < page; ++place)
        items.push_back(listed[place]);
    kept["items"] = std::move(items);
    kept["has_more"] = jsonMember(answer, "has_more");
    kept["next_offset"] = jsonMember(answer, "next_offset");
    return kept;
}

} // namespace

// `_end` is computed from `_start`, so `_start` has to be declared before it in the class. The
// first period is today, from local midnight over 86400 seconds.
UsagePageState::UsagePageState(QObject *parent)
    : QObject(parent)
    , _start(todayStart())
    , _end(_start.addSecs(day))
{
}

UsagePageState::~UsagePageState() = default;

QObject *UsagePageState::ledger() const
{
    return _ledger.data();
}

void UsagePageState::setLedger(QObject *ledger)
{
    auto *usage = qobject_cast<UsageAccounting *>(ledger);
    // The first ledger stays: later calls are ignored while it is there, as is null or an object
    // of another type.
    if (_ledger || !usage)
        return;
    _ledger = usage;
    // Stored before the signal is connected, since `accessChanged` compares against it.
    _identity = usage->identityValue();
    connect(usage, &UsageAccounting::changed, this, &UsagePageState::accessChanged);
    Q_EMIT changed();
    if (usage->canView())
        fetch();
}

bool UsagePageState::canView() const
{
    return _ledger && _ledger->canView();
}

void UsagePageState::fetch()
{
    // The task is not awaited; the coroutine goes on by itself and tells its result through
    // `changed`.
    doFetch();
}

QCoro::Task<> UsagePageState::doFetch()
{
    if (_closed || !canView() || _loading)
        co_return;
    // `setBound` does not compare the bounds, so an empty or reversed period is caught here,
    // before the ledger is asked. An end equal to the start is refused as well.
    if (_end <= _start) {
        _error = periodError();
        Q_EMIT changed();
        co_return;
    }
    const qint64 generation = ++_generation;
    const QVariant identity = _ledger->identityValue();
    QPointer<UsageAccounting> ledger = _ledger;
    // The page and the ledger may both be destroyed while the coroutine waits, so after a wait
    // they are checked through these guarded pointers.
    QPointer<UsagePageState> self(this);
    _loading = true;
    _error.clear();
    Q_EMIT changed();
    // `self` is tested first because `_closed` and `_generation` are members of the page, which
    // may be gone. A fetch that began as number 4 no longer matches once an edit makes it 5.
    const auto current = [&] { return self && !_closed && generation == _generation; };
    try {
        co_await ledger->sync();
        if (!current())
            co_return;
        // Thrown only to reach the handler below, which shows `loadError`; the text itself goes
        // nowhere.
        if (!ledger)
            throw std::runtime_error("closed");
        const Json answer = co_await ledger->report(_start, _end, _operation, _offset, _accountFilter, _userFilter);
        // The identity is compared with the one from before the waits, so a report asked for under
        // one identity is not shown under another. If it differs, nothing is stored and no error
        // is set.
        if (current() && ledger && ledger->canView() && ledger->identityValue() == identity) {
            _report = keptReport(answer);
            // Taken from `answer` and not from `_report`, since `keptReport` leaves these two
            // lists out.
            _agentAccounts = objectsOf(inPlace(answer, "codex_accounts"), listedMost);
            _users = objectsOf(inPlace(answer, "accounts"), listedMost);
        }
    } catch (const std::exception &) {
        // The failure of an outdated fetch must not wipe what a newer one has shown.
        if (current()) {
            _report.reset();
            _error = loadError();
        }
    }
    // An outdated fetch leaves `_loading` alone: `accessChanged` has cleared it, and a newer fetch
    // may have set it again.
    if (!current())
        co_return;
    _loading = false;
    Q_EMIT changed();
}

// Every change of a setting: back to the first page, without the report shown, and an
// answer still on its way is dropped. Nothing loads until "Показать".
void UsagePageState::edit()
{
    _offset = 0;
    // `_users` and `_agentAccounts` stay, so the choosers keep their entries while no report is
    // shown.
    _report.reset();
    _error.clear();
    ++_generation;
    Q_EMIT changed();
}

void UsagePageState::accessChanged()
{
    if (_closed || !_ledger)
        return;
    // With the same identity and access, filters and report still apply, and only the view is
    // told.
    if (_ledger->canView() && _ledger->identityValue() == _identity) {
        Q_EMIT changed();
        return;
    }
    _report.reset();
    _users = Json::array();
    _agentAccounts = Json::array();
    _userFilter.reset();
    _accountFilter.reset();
    _error.clear();
    // Cleared here because a running fetch, outdated by the raised generation, returns without
    // doing it; left set, it would block later fetches.
    _loading = false;
    ++_generation;
    _identity = _ledger->identityValue();
    Q_EMIT changed();
}

void UsagePageState::quickPeriod(int days)
{
    if (_loading || days <= 0)
        return;
    // Today is counted in: on 10 May, 7 days of 24 hours give an end of 11 May 00:00 and a start
    // of 4 May 00:00.
    _end = todayStart().addSecs(day);
    _start = _end.addSecs(-day * days);
    edit();
}

void UsagePageState::setBound(bool isStart, int year, int month, int day, int hour, int minute)
{
    // The parameter `day` hides the constant of that name here. Month 13 or hour 24 makes an
    // invalid value, and the bound then stays as it was.
    const QDate date(year, month, day);
    const QTime time(hour, minute);
    if (_loading || _closed || !date.isValid() || !time.isValid())
        return;
    (isStart ? _start : _end) = QDateTime(date, time);
    edit();
}

void UsagePageState::setOperation(int index)
{
    if (_loading || index < 0 || index > 2)
        return;
    _operation = QString::fromLatin1(operationValues[index]);
    edit();
}

void UsagePageState::setUser(int index)
{
    // The index is into `userChoices` and not `_users`, which may hold entries without an integer
    // id that are not offered.
    const QVariantList choices = userChoices();
    if (_loading || index < 0 || index >= choices.size())
        return;
    const QVariant value = choices[index].toMap().value(QStringLiteral("value"));
    _userFilter = value.isValid() ? std::optional<qint64>(value.toLongLong()) : std::nullopt;
    // An account picked for the former user does not carry over; `setAccount` in turn leaves the
    // user as it is.
    _accountFilter.reset();
    edit();
}

void UsagePageState::setAccount(int index)
{
    const QVariantList choices = accountChoices();
    if (_loading || index < 0 || index >= choices.size())
        return;
    const QVariant value = choices[index].toMap().value(QStringLiteral("value"));
    _accountFilter = value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt;
    edit();
}

void UsagePageState::nextPage()
{
    if (!canGoNext())
        return;
    // `canGoNext` has made sure that `_report` is there. The offset comes from the answer, not
    // from adding a page, and a negative or non-integer one is refused.
    const Json next = jsonMember(*_report, "next_offset");
    if (!next.is_number_integer() || next.get<qint64>() < 0)
        return;
    _offset = next.get<qint64>();
    // No `edit` here: it would set the offset back to 0 and drop the page being shown.
    fetch();
}

void UsagePageState::previousPage()
{
    if (!canGoBack())
        return;
    // An offset smaller than a page leads to 0, never below.
    _offset = std::max<qint64>(0, _offset - page);
    fetch();
}

void UsagePageState::close()
{
    // A fetch still waiting fails its `current` check from now on and ends without touching the
    // page.
    _closed = true;
    ++_generation;
    if (_ledger)
        disconnect(_ledger, nullptr, this, nullptr);
}

QString UsagePageState::startText() const
{
    return QStringLiteral("С: ") + Format::dateTime(_start);
}

QString UsagePageState::endText() const
{
    return QStringLiteral("До: ") + Format::dateTime(_end);
}

QStringList UsagePageState::operations() const
{
    return {QStringLiteral("Все операции"), QStringLiteral("кодинг"), QStringLiteral("бытовуха")};
}

int UsagePageState::operationIndex() const
{
    for (int index = 0; index < 3; ++index) {
        if (_operation == QLatin1String(operationValues[index]))
            return index;
    }
    // A value outside the table is shown as the first choice, all operations.
    return 0;
}

QVariantList UsagePageState::userChoices() const
{
    QVariantList choices{choice(QStringLiteral("Все пользователи"), QVariant())};
    for (const Json &user : _users) {
        const Json id = jsonMember(user, "user_id");
        if (id.is_number_integer())
            choices.append(choice(Format::text(jsonMember(user, "username")), QVariant(id.get<qint64>())));
    }
    return choices;
}

int UsagePageState::userIndex() const
{
    const QVariantList choices = userChoices();
    for (int index = 0; index < choices.size(); ++index) {
        const QVariant value = choices[index].toMap().value(QStringLiteral("value"));
        // Both unset matches the first choice; both set compares the ids. With the choices all, 5
        // and 7 and a filter of 7 the result is 2, while a user no longer listed gives -1.
        if (value.isValid() == _userFilter.has_value() && (!_userFilter || value.toLongLong() == *_userFilter))
            return index;
    }
    return -1;
}

Json UsagePageState::distinctAccounts() const
{
    Json distinct = Json::array();
    // Maps an id to its place in `distinct`. Ids a, b, a give two entries: the data of the third
    // at place 0, then b.
    std::map<std::string, std::size_t> places;
    for (const Json &account : _agentAccounts) {
        const std::string id = jsonValueText(jsonMember(account, "id")).toStdString();
        const auto found = places.find(id);
        if (found == places.end()) {
            places[id] = distinct.size();
            distinct.push_back(account);
        } else {
            distinct[found->second] = account;
        }
    }
    return distinct;
}

QVariantList UsagePageState::accountChoices() const
{
    QVariantList choices{choice(QStringLiteral("Все аккаунты Codex"), QVariant()),
                         choice(QStringLiteral("Аккаунт не зафиксирован"), QStringLiteral("unknown"))};
    const Json accounts = distinctAccounts();
    if (_accountFilter && *_accountFilter != QLatin1String("unknown")) {
        // A selected account that the report does not list gets an entry of its own, so
        // `accountIndex` can still find it. It stands at index 2, ahead of the listed accounts,
        // which move down by one.
        bool listed = false;
        for (const Json &account : accounts)
            listed = listed || jsonValueText(jsonMember(account, "id")) == *_accountFilter;
        if (!listed)
            choices.append(choice(QStringLiteral("Выбранный аккаунт (нет записей)"), *_accountFilter));
    }
    for (const Json &account : accounts)
        choices.append(choice(Format::text(jsonMember(account, "label")), jsonValueText(jsonMember(account, "id"))));
    return choices;
}

int UsagePageState::accountIndex() const
{
    const QVariantList choices = accountChoices();
    for (int index = 0; index < choices.size(); ++index) {
        const QVariant value = choices[index].toMap().value(QStringLiteral("value"));
        if (value.isValid() == _accountFilter.has_value() && (!_accountFilter || value.toString() == *_accountFilter))
            return index;
    }
    return -1;
}

QString UsagePageState::pageText() const
{
    // Integer division: offset 0 is page 1, and an offset of one full page is page 2.
    return QStringLiteral("Страница ") + QString::number(_offset / page + 1);
}

bool UsagePageState::canGoNext() const
{
    return !_loading && _report && jsonIsTrue(*_report, "has_more");
}

QString UsagePageState::usersTitle() const
{
    return QStringLiteral("Логины Тессари: ") + QString::number(_users.size());
}

QVariantList UsagePageState::usersRows() const
{
    QVariantList rows;
    // `_users` outlives the report after an edit, so it is the report that decides whether the
    // table has rows.
    if (!_report)
        return rows;
    for (const Json &user : _users) {
        rows.append(QVariant(QStringList{Format::text(jsonMember(user, "username")),
                                         Format::number(jsonMember(user, "requests")),
                                         Format::coverage(jsonMember(user, "coverage_state"))}));
    }
    return rows;
}

QVariantList UsagePageState::codexAccounts() const
{
    QVariantList entries;
    if (!_report)
        return entries;
    // Entries with a repeated id are listed too; only the chooser goes through `distinctAccounts`.
    for (const Json &account : _agentAccounts) {
        const QString title = Format::text(jsonMember(account, "label")) + QStringLiteral(" · ")
                              + Format::text(jsonMember(account, "username"));
        const QString line = (jsonIsTrue(account, "current") ? QStringLiteral("Сейчас подключён")
                                                             : QStringLiteral("Ранее наблюдался"))
                             + QStringLiteral(" · привязанных поручений за период: ")
                             + Format::number(jsonMember(account, "requests"));
        entries.append(QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("line"), line}});
    }
    return entries;
}

Json UsagePageState::summary() const
{
    // Without a report this is an empty object, which lets callers look up members without a check
    // of their own.
    return _report ? jsonObject(*_report, "summary") : Json::object();
}

QString UsagePageState::summaryHeading() const
{
    if (!_userFilter)
        return QStringLiteral("Все пользователи · выбранный период");
    for (const Json &user : _users) {
        if (jsonMember(user, "user_id") == Json(*_userFilter))
            return QStringLiteral("Пользователь: ") + Format::text(jsonMember(user, "username"));
    }
    // The chosen user is not among those listed, so the id stands in for the name.
    return QStringLiteral("Пользователь: ") + QString::number(*_userFilter);
}

QVariantList UsagePageState::tiles() const
{
    if (!_report)
        return {};
    const Json figures = summary();
    const Json tokens = jsonObject(figures, "tokens");
    QVariantList list{tile("Поручений всего", jsonMember(figures, "requests")),
                      tile("Пользователей с записями", jsonMember(figures, "users")),
                      tile("С полным учётом", jsonMember(figures, "measured_requests")),
                      tile("Всего токенов", jsonMember(tokens, "sum"))};
    // The five tiles of token kinds come only with "totals", so the list has 14 or 9 entries.
    if (jsonIsObject(tokens, "totals")) {
        // The const `[]` needs the key to exist, which the check above ensures.
        const Json totals = tokens["totals"];
        list.append(tile("Вход всего", jsonMember(totals, "input_tokens")));
        list.append(tile("Из кэша", jsonMember(totals, "cached_input_tokens")));
        list.append(tile("Запись кэша", jsonMember(totals, "cache_write_input_tokens")));
        list.append(tile("Выход всего", jsonMember(totals, "output_tokens")));
        list.append(tile("Рассуждения в выходе", jsonMember(totals, "reasoning_output_tokens")));
    }
    list.append(tile("Минимум на поручение", jsonMember(tokens, "min")));
    list.append(tile("Максимум на поручение", jsonMember(tokens, "max")));
    list.append(tile("Среднее", jsonMember(tokens, "mean")));
    list.append(tile("Медиана", jsonMember(tokens, "median")));
    list.append(tile("Разброс: максимум − минимум", jsonMember(tokens, "range")));
    return list;
}

QString UsagePageState::accountCoverage() const
{
    const Json figures = summary();
    // Also covers a missing report, for which `summary` is empty.
    if (!jsonIsObject(figures, "ai_account_coverage"))
        return {};
    const Json coverage = figures["ai_account_coverage"];
    return QStringLiteral("Аккаунт Codex зафиксирован у ") + Format::number(jsonMember(coverage, "observed_requests"))
           + QStringLiteral(" поручений; не зафиксирован или менялся у ")
           + Format::number(jsonMember(coverage, "unknown_requests")) + QStringLiteral(".");
}

QString UsagePageState::apiEstimate() const
{
    if (!_report)
        return {};
    const Json api = jsonObject(summary(), "api_equivalent");
    return QStringLiteral("Оценка API: ") + Format::money(jsonMember(api, "sum_usd")) + QStringLiteral(" · минимум ")
           + Format::money(jsonMember(api, "min_usd")) + QStringLiteral(" · максимум ")
           + Format::money(jsonMember(api, "max_usd")) + QStringLiteral(" · среднее ")
           + Format::money(jsonMember(api, "mean_usd"));
}

QString UsagePageState::pricedLine() const
{
    if (!_report)
        return {};
    const Json figures = summary();
    const Json api = jsonObject(figures, "api_equivalent");
    const Json date = jsonMember(api, "rate_date");
    return QStringLiteral("Тариф известен для ") + Format::number(jsonMember(api, "priced_requests"))
           + QStringLiteral(" из ") + Format::number(jsonMember(figures, "measured_requests"))
           + QStringLiteral(" измеренных поручений. Проверка тарифов: ")
           + (date.is_string() ? Format::text(date) : QStringLiteral("нет данных")) + QStringLiteral(".");
}

QStringList UsagePageState::groupLines() const
{
    if (!_report)
        return {};
    const Json groups = jsonObject(*_report, "groups");
    QStringList lines;
    // Both lines come in this order, whatever groups the report holds.
    for (const char *group : {"coding", "household"}) {
        const Json figures = jsonObject(groups, group);
        lines.append(Format::operation(Json(group)) + QStringLiteral(": ") + Format::number(jsonMember(figures, "requests"))
                     + QStringLiteral(" поручений · среднее ")
                     + Format::number(jsonMember(jsonObject(figures, "tokens"), "mean")) + QStringLiteral(" токенов"));
    }
    return lines;
}

QString UsagePageState::sourcesLine() const
{
    if (!_report)
        return {};
    const Json coverage = jsonObject(*_report, "coverage");
    return QStringLiteral("Источников учёта: ") + Format::text(jsonMember(coverage, "reporting_sources"))
           + QStringLiteral("; недавно на связи: ") + Format::text(jsonMember(coverage, "recent_sources"))
           + QStringLiteral(".");
}

QString UsagePageState::unreportedLine() const
{
    if (!_report)
        return {};
    const Json hosts = jsonMember(jsonObject(*_report, "coverage"), "unreported_ai_hosts");
    // Read as a double so that whole and fractional numbers both pass; zero, a negative or a
    // non-number gives no line.
    if (!hosts.is_number() || hosts.get<double>() <= 0)
        return {};
    return QStringLiteral("AI-исполнителей без свежего учёта: ") + Format::text(hosts)
           + QStringLiteral(". Обновите эти устройства.");
}

QStringList UsagePageState::columns() const
{
    // `rows` has to fill these in the same order: 5 cells, then 6 token counts, then 3 more, which
    // makes 14.
    return {QStringLiteral("Дата и время"), QStringLiteral("Пользователь Тессари"), QStringLiteral("Аккаунт Codex"),
            QStringLiteral("Операция"),     QStringLiteral("Модель"),               QStringLiteral("Вход"),
            QStringLiteral("Из кэша"),      QStringLiteral("Запись кэша"),          QStringLiteral("Выход"),
            QStringLiteral("В т.ч. рассуждения"), QStringLiteral("Всего"),          QStringLiteral("Оценка API"),
            QStringLiteral("Учёт"),         QStringLiteral("Результат")};
}

QVariantList UsagePageState::rows() const
{
    QVariantList table;
    if (!_report)
        return table;
    for (const Json &item : jsonList(*_report, "items")) {
        if (table.size() >= page)
            break;
        const Json model = jsonMember(item, "model");
        const Json counts = jsonMember(item, "counts");
        QStringList cells{Format::startedAt(jsonMember(item, "started_at")),
                          jsonIsString(item, "username") ? Format::text(jsonMember(item, "username")) : QStringLiteral("—"),
                          Format::aiAccountLabel(jsonMember(item, "ai_account")),
                          Format::operation(jsonMember(item, "operation")),
                          model.is_string() && !model.get<std::string>().empty() ? Format::text(model)
                                                                                 : QStringLiteral("неизвестна")};
        // An item without counts gets six dashes, which keeps the later cells under their columns.
        for (const char *key : countCells)
            cells.append(counts.is_object() ? Format::number(jsonMember(counts, key)) : QStringLiteral("—"));
        cells.append(Format::money(jsonMember(item, "api_equivalent_usd")));
        cells.append(Format::quality(jsonMember(item, "quality")));
        cells.append(Format::status(jsonMember(item, "status")));
        table.append(QVariant(cells));
    }
    return table;
}

} // namespace tessary
