#ifndef ORBELREPORT_COLLECTOR_BODYBUDGET_H
#define ORBELREPORT_COLLECTOR_BODYBUDGET_H

#include <atomic>
#include <cstddef>
#include <memory>

namespace OrbelCollector {

/**
 * The request bodies all connections hold in memory, bounded together: a request takes its share
 * before its bytes are read and gives it back when it is gone, so many large uploads at once meet
 * a refusal instead of growing the process.
 */
class BodyBudget
{
public:
    explicit BodyBudget(size_t capBytes)
        : m_cap(capBytes)
    {
    }

    /** A share of the budget, returned when it is destroyed. */
    class Reservation
    {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : m_budget(std::move(other.m_budget))
            , m_bytes(other.m_bytes)
        {
            other.m_bytes = 0;
        }
        Reservation& operator=(Reservation&& other) noexcept
        {
            if (this != &other) {
                release();
                m_budget = std::move(other.m_budget);
                m_bytes = other.m_bytes;
                other.m_bytes = 0;
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        /** Adds @p bytes to this share; false (nothing taken) when the budget has no room. */
        bool grow(size_t bytes);
        size_t bytes() const { return m_bytes; }

    private:
        friend class BodyBudget;
        void release();

        std::shared_ptr<BodyBudget> m_budget;
        size_t m_bytes = 0;
    };

    /** An empty share of @p budget, which it keeps alive. */
    static Reservation reservation(const std::shared_ptr<BodyBudget>& budget);

    size_t inUse() const { return m_inUse.load(); }
    size_t cap() const { return m_cap; }

private:
    bool take(size_t bytes);
    void give(size_t bytes) { m_inUse.fetch_sub(bytes); }

    const size_t m_cap;
    std::atomic<size_t> m_inUse{0};
};

} // namespace OrbelCollector

#endif
