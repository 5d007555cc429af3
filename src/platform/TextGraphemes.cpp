#include "platform/TextGraphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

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

}  // namespace dudodozo::platform
