#ifndef ORBELREPORT_COLLECTOR_BUDGETEDBODY_H
#define ORBELREPORT_COLLECTOR_BUDGETEDBODY_H

#include "http/BodyBudget.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace OrbelCollector {

/**
 * A request body read into a string whose bytes are charged to a BodyBudget as they arrive,
 * before they are kept: what a head declares reserves nothing, so a head that promises 64 MiB
 * and sends none holds none. The string grows by doubling, never past the declared length or
 * the limit, so what it reserves is at most twice what it is charged (and a body of a declared
 * length ends at exactly its size).
 */
struct BudgetedBody
{
    struct value_type
    {
        std::string bytes;
        BodyBudget::Reservation reservation; // must be set before the body is read
        size_t limit = 0;                    // the route's largest body, which the parser enforces
        bool overBudget = false;             // the read stopped for want of room
    };

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& failure)
        {
            if (length)
                m_declared = static_cast<size_t>(std::min<std::uint64_t>(*length, SIZE_MAX));
            failure = {};
        }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& failure)
        {
            const size_t extra = boost::beast::buffer_bytes(buffers);
            std::string& bytes = m_body.bytes;
            const size_t size = bytes.size();
            if (!m_body.reservation.grow(extra)) {
                m_body.overBudget = true;
                failure = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            if (size + extra > bytes.capacity())
                bytes.reserve(grownCapacity(size + extra));
            bytes.resize(size + extra);
            char* into = &bytes[size];
            for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                std::memcpy(into, piece.data(), piece.size());
                into += piece.size();
            }
            failure = {};
            return extra;
        }

        void finish(boost::beast::error_code& failure) { failure = {}; }

    private:
        size_t grownCapacity(size_t needed) const
        {
            size_t target = std::max(needed, 2 * m_body.bytes.capacity());
            // A length declared is the most this body will need, and its limit the most it may.
            if (m_declared >= needed)
                target = std::min(target, m_declared);
            if (m_body.limit >= needed)
                target = std::min(target, m_body.limit);
            return target;
        }

        value_type& m_body;
        size_t m_declared = 0;
    };
};

} // namespace OrbelCollector

#endif
