#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <memory>

namespace tessary {

// A profile's exclusive section: callers of this process queue up in call order, and
// against other processes each turn holds a non-waiting advisory lock on
// ".remembered-session.lock". The queue keeps one ticket per profile, the last one.
class ExclusiveSection : public QObject
{
    Q_OBJECT
public:
    // A turn inside the section; destroying it releases the lock and lets the next in.
    class Turn
    {
    public:
        explicit Turn(std::shared_ptr<ExclusiveSection> ticket);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        void lockFile(const QString &profileDirectory);

    private:
        std::shared_ptr<ExclusiveSection> _ticket;
        int _fd = -1;
    };

    // Waits for the previous turn of the profile, then takes the file lock.
    static QCoro::Task<std::unique_ptr<Turn>> enter(QString profileDirectory);

    bool finished() const { return _finished; }
    void finish();

Q_SIGNALS:
    void released();

private:
    bool _finished = false;
};

} // namespace tessary
