#ifndef ORBELREPORT_TRANSFERSLOTS_H
#define ORBELREPORT_TRANSFERSLOTS_H

#include <QtCore/QString>

namespace OrbelDelivery {

class TransferSlot;

/**
 * How many transfers to one report URL may be under way at once. The pool the transfers run on
 * is the host's too, and a server that accepts connections and never answers holds each of them
 * for the whole time limit: until a server has answered, only kUntriedTransfers go at once, so
 * the host's own tasks keep most of the pool; once it answers, kMaxTransfers. A network failure
 * makes it untried again until the next answer. Process-wide and thread-safe.
 */
namespace TransferSlots {

constexpr int kMaxTransfers = 10;
/**
 * As many as the network failures in a row that open the failure breaker: a server that never
 * answers opens it with the first transfers' time-outs.
 */
constexpr int kUntriedTransfers = 3;

/** A slot for a transfer to @p url, or an empty one when all the allowed are taken. */
TransferSlot take(const QString& url);

/** A slot for a transfer that may not wait (a report without a spool file): always given. */
TransferSlot takeAlways(const QString& url);

/**
 * A slot for a new report's job, which the pool already runs: empty only while the server is
 * untried and its few slots are taken. Once it has answered, the pool's own maximum is what
 * bounds such jobs, as before: they are never held back for want of a slot.
 */
TransferSlot takeForRunningJob(const QString& url);

/** How many transfers to @p url are under way. */
int inFlight(const QString& url);

/** How many transfers to @p url may be under way at once now. */
int allowed(const QString& url);

} // namespace TransferSlots

/** One transfer's place among those under way to its URL, given back when it is destroyed. */
class TransferSlot
{
public:
    TransferSlot() = default;
    ~TransferSlot();
    TransferSlot(TransferSlot&& other) noexcept;
    TransferSlot& operator=(TransferSlot&& other) noexcept;
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;

    explicit operator bool() const { return !m_url.isNull(); }

    /** The server answered with an HTTP status, whichever: it may have all the transfers. */
    void serverAnswered();
    /** The transfer failed at the network level: the server is untried again. */
    void networkFailed();

    /** Gives the slot back now. */
    void release();

private:
    friend TransferSlot TransferSlots::take(const QString& url);
    friend TransferSlot TransferSlots::takeAlways(const QString& url);
    friend TransferSlot TransferSlots::takeForRunningJob(const QString& url);
    explicit TransferSlot(const QString& url)
        : m_url(url)
    {
    }

    QString m_url;
};

} // namespace OrbelDelivery

#endif
