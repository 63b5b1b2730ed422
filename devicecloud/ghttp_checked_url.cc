// This thread's few checked request targets, most recently used first. Only the owning thread
// touches its list, so no lock is needed; an entry a request still holds outlives the list.
#include "devicecloud/ghttp_checked_url.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The daemon sends to two URLs per thread; a few more spare tests that use several.
constexpr size_t kMaxCheckedUrls = 4;

using checked_list = std::vector<std::shared_ptr<const ghttp_checked_url>>;

std::shared_ptr<const ghttp_checked_url> check_anew(const char* uri) {
    if (!ghttp_url_usable(uri))
        return nullptr;
    auto entry = std::make_shared<ghttp_checked_url>();
    entry->text = uri;
    if (!ghttp_url_parts(entry->text, &entry->parts))
        return nullptr;
    entry->endpoint = entry->parts.endpoint();
    entry->parsed.reset(curl_url());
    if (!entry->parsed || curl_url_set(entry->parsed.get(), CURLUPART_URL, uri, 0) != CURLUE_OK)
        return nullptr;
    return entry;
}

}  // namespace

std::shared_ptr<const ghttp_checked_url> ghttp_check_url(const char* uri) {
    if (uri == nullptr)
        return nullptr;
    try {
        thread_local checked_list list;
        for (size_t i = 0; i < list.size(); ++i) {
            if (std::strcmp(list[i]->text.c_str(), uri) == 0) {
                auto hit = list.begin() + static_cast<std::ptrdiff_t>(i);
                std::rotate(list.begin(), hit, hit + 1);
                return list.front();
            }
        }
        std::shared_ptr<const ghttp_checked_url> entry = check_anew(uri);
        if (!entry)
            return nullptr;
        if (list.size() >= kMaxCheckedUrls)
            list.pop_back();
        list.insert(list.begin(), entry);
        return entry;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
