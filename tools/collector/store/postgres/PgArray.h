#ifndef ORBELREPORT_COLLECTOR_PGARRAY_H
#define ORBELREPORT_COLLECTOR_PGARRAY_H

#include <cstdint>
#include <string>
#include <string_view>

namespace OrbelCollector {

/**
 * A one-dimensional array parameter in PostgreSQL's binary form, so that a whole batch travels
 * as a few values of one statement. Each element is sent with its length: nothing is escaped or
 * parsed, and the server checks text elements' encoding as it does for a single text value.
 */
class PgArray
{
public:
    /** The element types a batch needs, by their built-in type ids. */
    enum class Element : std::uint32_t { Bytea = 17, Int8 = 20, Text = 25 };

    explicit PgArray(Element element);

    PgArray& add(std::string_view bytes); // text or bytea
    PgArray& add(std::int64_t value);     // int8
    /** An empty @p bytes is added as NULL. */
    PgArray& addOrNull(std::string_view bytes);

    /** The array's bytes, ready to bind in binary format. */
    std::string encoded() const;

private:
    void appendLength(std::int32_t length);

    Element m_element;
    std::int32_t m_count = 0;
    bool m_hasNull = false;
    std::string m_elements;
};

} // namespace OrbelCollector

#endif
