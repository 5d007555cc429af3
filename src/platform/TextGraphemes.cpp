#include "platform/TextGraphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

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
        clusters.push_back(text.substr(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(end - start)));
        start = end;
    }
    iterator.reset();
    utext_close(utext);
    return clusters;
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
