#include "platform/TextGraphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "platform/Text.h"

namespace dudodozo::platform {

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    std::u16string units = Text::toUtf16(text);
    icu::UnicodeString unicode(units.data(), static_cast<int32_t>(units.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
        // Without ICU's break data every code point stands alone; never undercount.
        return Text::utf16Length(text);
    }
    iterator->setText(unicode);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    if (text.empty()) return clusters;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator) iterator->setText(utext, status);
    if (U_FAILURE(status) || !iterator) {
        utext_close(utext);
        // Without ICU's break data every code point stands alone.
        std::size_t begin = 0;
        for (std::size_t i = 1; i <= text.size(); ++i) {
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                clusters.push_back(text.substr(begin, i - begin));
                begin = i;
            }
        }
        return clusters;
    }
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         end = iterator->next()) {
        clusters.push_back(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    iterator.reset();
    utext_close(utext);
    return clusters;
}

namespace {

// A character break iterator over UTF-8 text, or none without ICU's break data.
class ClusterWalk {
  public:
    explicit ClusterWalk(std::string_view text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        iterator_.reset(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_SUCCESS(status) && iterator_) iterator_->setText(utext_, status);
        if (U_FAILURE(status)) iterator_.reset();
    }
    ~ClusterWalk() {
        iterator_.reset();
        utext_close(utext_);
    }
    ClusterWalk(const ClusterWalk&) = delete;
    ClusterWalk& operator=(const ClusterWalk&) = delete;
    bool usable() const { return iterator_ != nullptr; }
    icu::BreakIterator& iterator() { return *iterator_; }
    std::string_view slice(std::int32_t from, std::int32_t to) const {
        return text_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }

  private:
    std::string_view text_;
    UText* utext_ = nullptr;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

GraphemeComparison compareClusterLists(const std::vector<std::string_view>& a,
                                       const std::vector<std::string_view>& b) {
    GraphemeComparison result{a.size(), b.size(), 0, 0};
    const std::size_t shorter = std::min(a.size(), b.size());
    while (result.commonPrefix < shorter && a[result.commonPrefix] == b[result.commonPrefix])
        ++result.commonPrefix;
    while (result.commonPrefix + result.commonSuffix < shorter &&
           a[a.size() - 1 - result.commonSuffix] == b[b.size() - 1 - result.commonSuffix])
        ++result.commonSuffix;
    return result;
}

}  // namespace

GraphemeComparison compareGraphemes(std::string_view first, std::string_view second) {
    ClusterWalk a(first);
    ClusterWalk b(second);
    if (!a.usable() || !b.usable()) {
        return compareClusterLists(graphemeClusters(first), graphemeClusters(second));
    }
    GraphemeComparison result;
    // Forward: the common prefix, then the lengths.
    std::int32_t aStart = a.iterator().first();
    std::int32_t bStart = b.iterator().first();
    std::int32_t aEnd = a.iterator().next();
    std::int32_t bEnd = b.iterator().next();
    bool same = true;
    while (aEnd != icu::BreakIterator::DONE || bEnd != icu::BreakIterator::DONE) {
        if (aEnd != icu::BreakIterator::DONE && bEnd != icu::BreakIterator::DONE && same &&
            a.slice(aStart, aEnd) == b.slice(bStart, bEnd)) {
            ++result.commonPrefix;
        } else {
            same = false;
        }
        if (aEnd != icu::BreakIterator::DONE) {
            ++result.firstLength;
            aStart = aEnd;
            aEnd = a.iterator().next();
        }
        if (bEnd != icu::BreakIterator::DONE) {
            ++result.secondLength;
            bStart = bEnd;
            bEnd = b.iterator().next();
        }
    }
    // Backward: the common suffix within what the prefix left of the shorter text.
    const std::size_t room =
        std::min(result.firstLength, result.secondLength) - result.commonPrefix;
    aEnd = a.iterator().last();
    bEnd = b.iterator().last();
    while (result.commonSuffix < room) {
        aStart = a.iterator().previous();
        bStart = b.iterator().previous();
        if (aStart == icu::BreakIterator::DONE || bStart == icu::BreakIterator::DONE) break;
        if (a.slice(aStart, aEnd) != b.slice(bStart, bEnd)) break;
        ++result.commonSuffix;
        aEnd = aStart;
        bEnd = bStart;
    }
    return result;
}

std::string_view lastGraphemes(std::string_view text, std::size_t count) {
    // Fewer bytes than the count means fewer clusters too.
    if (text.size() <= count) return text;
    const auto clusters = graphemeClusters(text);
    if (clusters.size() <= count) return text;
    const std::string_view& first = clusters[clusters.size() - count];
    return text.substr(static_cast<std::size_t>(first.data() - text.data()));
}

}  // namespace dudodozo::platform
