#ifndef ORBELREPORT_CURLHANDLE_H
#define ORBELREPORT_CURLHANDLE_H

#include <curl/curl.h>

#include <memory>

namespace OrbelDelivery {

/**
 * Owns one easy handle; each transfer makes its own and never shares it with another thread.
 */
class CurlHandle
{
public:
    CurlHandle()
        : m_handle(curl_easy_init())
    {
    }

    CURL* get() const { return m_handle.get(); }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    struct Cleanup
    {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    std::unique_ptr<CURL, Cleanup> m_handle;
};

/**
 * Owns a list of request header lines ("Name: value") for CURLOPT_HTTPHEADER; it must outlive
 * the transfer that uses it. An empty list is a null pointer, which sets no header.
 */
class CurlHeaderList
{
public:
    /** Appends @p line; false when libcurl could not copy it. */
    bool append(const char* line)
    {
        curl_slist* grown = curl_slist_append(m_list.get(), line);
        if (!grown)
            return false;
        // The grown list still starts with the old head, so ownership passes on unfreed.
        static_cast<void>(m_list.release());
        m_list.reset(grown);
        return true;
    }

    curl_slist* get() const { return m_list.get(); }

private:
    struct Cleanup
    {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, Cleanup> m_list;
};

} // namespace OrbelDelivery

#endif
