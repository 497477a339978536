#ifndef ORBELREPORT_COLLECTOR_BODYBUDGET_H
#define ORBELREPORT_COLLECTOR_BODYBUDGET_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace OrbelCollector {

/**
 * The request bodies all connections hold in memory, bounded together and per client address:
 * a request takes its share as its bytes arrive (and for their decoded form before it is made),
 * never on what its head declares, and gives it back when it is gone. Many large uploads at once
 * meet a refusal instead of growing the process, and no one address can hold more than its cap,
 * so heads that declare much and send little take nothing from the others.
 */
class BodyBudget
{
public:
    /** @p addressCapBytes 0 (or past @p capBytes) bounds an address by the whole cap alone. */
    BodyBudget(size_t capBytes, size_t addressCapBytes)
        : m_cap(capBytes)
        , m_addressCap(addressCapBytes == 0 ? capBytes : std::min(addressCapBytes, capBytes))
    {
    }

    /** What the requests of one client address hold now; shared by its connections. */
    struct AddressShare
    {
        std::atomic<size_t> inUse{0};
    };

    /** A share of the budget, returned when it is destroyed. */
    class Reservation
    {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : m_budget(std::move(other.m_budget))
            , m_address(std::move(other.m_address))
            , m_bytes(other.m_bytes)
        {
            other.m_bytes = 0;
        }
        Reservation& operator=(Reservation&& other) noexcept
        {
            if (this != &other) {
                release();
                m_budget = std::move(other.m_budget);
                m_address = std::move(other.m_address);
                m_bytes = other.m_bytes;
                other.m_bytes = 0;
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        /**
         * Adds @p bytes to this share; false (nothing taken) when the budget, or its address's
         * part of it, has no room.
         */
        bool grow(size_t bytes);
        size_t bytes() const { return m_bytes; }
        /** The whole budget's cap; 0 for a share of none. */
        size_t budgetCap() const { return m_budget ? m_budget->cap() : 0; }

        /**
         * An empty share of the same budget that no address counts: for memory held only for
         * moments (a body's decoded form, on its loop thread), which must not crowd out the
         * bodies the address has in flight.
         */
        Reservation forWholeBudget() const;

    private:
        friend class BodyBudget;
        void release();

        std::shared_ptr<BodyBudget> m_budget;
        std::shared_ptr<AddressShare> m_address; // null: bounded by the whole cap alone
        size_t m_bytes = 0;
    };

    /**
     * The share that the connections from @p address have in common: a connection takes it once
     * and keeps it, so that the bytes it holds count for its address.
     */
    std::shared_ptr<AddressShare> shareFor(const std::string& address);

    /** An empty share of @p budget, which it keeps alive, counted for @p address. */
    static Reservation reservation(const std::shared_ptr<BodyBudget>& budget,
                                   std::shared_ptr<AddressShare> address = nullptr);

    size_t inUse() const { return m_inUse.load(); }
    size_t cap() const { return m_cap; }
    size_t addressCap() const { return m_addressCap; }

private:
    bool take(size_t bytes, AddressShare* address);
    void give(size_t bytes, AddressShare* address);

    const size_t m_cap;
    const size_t m_addressCap;
    std::atomic<size_t> m_inUse{0};

    std::mutex m_addressesMutex;
    // Addresses with a connection open; the others are swept out as the table grows.
    std::unordered_map<std::string, std::weak_ptr<AddressShare>> m_addresses;
    size_t m_sweepAt = 64;
};

} // namespace OrbelCollector

#endif
