#include "delivery/Transport.h"

#include "delivery/CurlGlobal.h"
#include "delivery/CurlHandle.h"
#include "delivery/SharedTrustStore.h"
#include "delivery/SystemProxy.h"
#include "delivery/ThreadConnections.h"

#include <array>
#include <cstring>

namespace OrbelDelivery {
namespace {

constexpr long kTransferTimeoutSeconds = 30;

// Header lines every report carries, before the request's own. None yet: libcurl's defaults
// are what servers have always received from this library.
const std::array<const char*, 0> kRequestHeaders = {};

// The reply body is never examined; swallowing it keeps libcurl from writing it to the host's
// stdout, where a write error would turn a delivered report into a failed one.
size_t discardResponse(char*, size_t size, size_t count, void*)
{
    return size * count;
}

struct HeaderCapture
{
    const std::vector<std::string>* names;
    std::vector<std::pair<std::string, std::string>>* found;
};

// A structured-field string holds printable ASCII only, with '"' and '\' escaped.
std::string idempotencyHeader(const std::string& key)
{
    std::string line = "Idempotency-Key: \"";
    for (const char c : key) {
        if (c < 0x20 || c > 0x7E)
            return std::string();
        if (c == '"' || c == '\\')
            line += '\\';
        line += c;
    }
    return line + '"';
}

bool sameNameIgnoringCase(const std::string& name, const char* data, size_t length)
{
    if (name.size() != length)
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < length; ++i) {
        if (lower(name[i]) != lower(data[i]))
            return false;
    }
    return true;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// libcurl hands over one whole header line at a time, the status lines included.
size_t captureHeader(char* data, size_t size, size_t count, void* userData)
{
    const size_t length = size * count;
    auto* capture = static_cast<HeaderCapture*>(userData);
    const char* const end = data + length;
    // A new status line starts a new answer (after a 100 Continue, say): only the last counts.
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        capture->found->clear();
        return length;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', length));
    if (!colon)
        return length;
    const size_t nameLength = static_cast<size_t>(colon - data);
    for (const std::string& name : *capture->names) {
        if (!sameNameIgnoringCase(name, data, nameLength))
            continue;
        const char* valueStart = colon + 1;
        const char* valueEnd = end;
        while (valueStart < valueEnd && isSpace(*valueStart))
            ++valueStart;
        while (valueEnd > valueStart && isSpace(valueEnd[-1]))
            --valueEnd;
        capture->found->emplace_back(name, std::string(valueStart, valueEnd));
        break;
    }
    return length;
}

int abortWhenAsked(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* request = static_cast<const TransferRequest*>(userData);
    return request->stopRequested() ? 1 : 0;
}

TransferResult failedBeforeTransfer(CURLcode code)
{
    TransferResult result;
    result.errorCode = static_cast<int>(code);
    result.errorText = curl_easy_strerror(code);
    return result;
}

long longInfo(CURL* curl, CURLINFO info)
{
    long value = 0;
    return curl_easy_getinfo(curl, info, &value) == CURLE_OK ? value : 0;
}

// Why a transfer got no answer, as far as libcurl can tell: what the failure lines add.
void noteWhyItFailed(CURL* curl, CURLcode code, const char* errorBuffer, TransferResult* result)
{
    result->errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    result->proxyStatus = longInfo(curl, CURLINFO_HTTP_CONNECTCODE);
    result->serverStatus = longInfo(curl, CURLINFO_RESPONSE_CODE);
    result->certificateVerifyResult = longInfo(curl, CURLINFO_SSL_VERIFYRESULT);
}

} // namespace

TransferResult postReport(const TransferRequest& request)
{
    TransferResult result;
    // Before the handle, so that it outlives everything libcurl may still write into it.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CurlHandle curl;
    if (!curl)
        return failedBeforeTransfer(CURLE_FAILED_INIT);
    CurlHeaderList headers;
    for (const char* line : kRequestHeaders) {
        if (!headers.append(line))
            return failedBeforeTransfer(CURLE_OUT_OF_MEMORY);
    }
    if (!request.idempotencyKey.empty()) {
        const std::string line = idempotencyHeader(request.idempotencyKey);
        if (!line.empty() && !headers.append(line.c_str()))
            return failedBeforeTransfer(CURLE_OUT_OF_MEMORY);
    }
    for (const std::string& line : request.extraHeaders) {
        if (!headers.append(line.c_str()))
            return failedBeforeTransfer(CURLE_OUT_OF_MEMORY);
    }

    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.constData());
    // libcurl's own words for a failure: the result code alone does not tell an expired
    // certificate from an unknown CA, nor a proxy's 407 from a dropped connection.
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    useSystemProxy(curl.get(), url);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    // Transfers run on many threads at once; signals would reach whichever thread the kernel
    // picks and libcurl would change process-wide signal handling behind the host's back.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer stopped while the system resolver has not answered (a dead VPN's DNS server,
    // say) leaves the resolver's thread to finish on its own rather than waiting for it, up to
    // ten seconds, in the clean-up: otherwise the end of the process waits for it too.
    curl_easy_setopt(curl.get(), CURLOPT_QUICK_EXIT, 1L);
#endif
    // The explicit size posts a body holding a NUL byte whole.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.constData());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discardResponse);
    if (headers.get())
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    HeaderCapture capture{&request.responseHeaderNames, &result.headers};
    if (!request.responseHeaderNames.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &captureHeader);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &capture);
    }
    if (request.stopRequested) {
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &abortWhenAsked);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &request);
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    // DNS answers and TLS sessions outlive the job, so the next one reuses them.
    curl_easy_setopt(curl.get(), CURLOPT_SHARE, sharedTransferState());
    useSharedTrust(curl.get());

    const CURLcode code = performOnThisThread(curl.get());
    if (code == CURLE_OK
        && curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus) != CURLE_OK)
        result.httpStatus = 0;
    if (code == CURLE_OK) {
        result.ending = TransferResult::Ending::Answered;
    } else {
        result.ending = code == CURLE_ABORTED_BY_CALLBACK ? TransferResult::Ending::Stopped
                                                          : TransferResult::Ending::Failed;
        result.errorCode = static_cast<int>(code);
        result.headers.clear();
        noteWhyItFailed(curl.get(), code, errorBuffer, &result);
    }
    return result;
}

void prepareTransfers()
{
    ensureCurlGlobalInit();
}

} // namespace OrbelDelivery
