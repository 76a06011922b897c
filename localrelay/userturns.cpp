#include "localrelay/userturns.h"

#include <algorithm>

namespace tessary::localrelay {

UserTurns::UserTurns(QObject *parent)
    : QObject(parent)
{
}

void UserTurns::queue(const QString &user, QObject *context, std::function<void()> work)
{
    std::deque<Task> &line = _lines[user];
    if (line.empty())
        _order.push_back(user);
    line.push_back(Task{QPointer<QObject>(context), std::move(work)});
    ++_total;
    schedule();
}

int UserTurns::waiting(const QString &user) const
{
    const auto found = _lines.find(user);
    return found == _lines.end() ? 0 : int(found->second.size());
}

// One task per pass of the event loop: what came in meanwhile (the owner's request among
// it) is read before the next task runs.
void UserTurns::schedule()
{
    if (_scheduled || _total == 0)
        return;
    _scheduled = true;
    QMetaObject::invokeMethod(this, &UserTurns::runOne, Qt::QueuedConnection);
}

// The favoured user goes after every other user's turn; the others in the order they came.
QString UserTurns::nextUser()
{
    const bool favouredWaits = !_favoured.isEmpty() && _lines.count(_favoured) > 0;
    if (favouredWaits && (!_favouredLast || _order.size() == 1)) {
        std::erase(_order, _favoured);
        return _favoured;
    }
    QString user = _order.front();
    _order.pop_front();
    if (user == _favoured && !_order.empty()) {
        _order.push_back(user);
        user = _order.front();
        _order.pop_front();
    }
    return user;
}

void UserTurns::runOne()
{
    _scheduled = false;
    if (_total == 0)
        return;
    const QString user = nextUser();
    _favouredLast = user == _favoured;
    const auto found = _lines.find(user);
    Task task = std::move(found->second.front());
    found->second.pop_front();
    --_total;
    if (found->second.empty())
        _lines.erase(found);
    else if (user != _favoured)
        _order.push_back(user);
    else if (std::find(_order.begin(), _order.end(), user) == _order.end())
        _order.push_back(user);
    // The next turn is asked for before this one runs: whatever the work does (even end
    // the relay's connections), the lines go on.
    schedule();
    if (task.context)
        task.work();
}

} // namespace tessary::localrelay
