#include "platform/Graphics.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace dudodozo::platform::graphics {
namespace {

struct MemoryReader {
    ByteView data;
    std::size_t position = 0;
};

int readFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length),
                                                reader->data.size() - reader->position);
    std::memcpy(buffer, reader->data.data() + reader->position, n);
    reader->position += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

Error gifError(const char* what, int code) {
    const char* text = GifErrorString(code);
    return Error::other(std::string(what) + ": " + (text ? text : "unknown GIF error"));
}

// Steps over the data sub-blocks of an image without decoding them.
bool skipImageData(GifFileType* gif) {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &codeSize, &block) != GIF_OK) return false;
    while (block != nullptr) {
        if (DGifGetCodeNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool isPng(ByteView data) {
    return data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0;
}
bool isJpeg(ByteView data) {
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

struct TurboCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

Result<GifFirstFrame> decodeGifFirstFrame(ByteView data) {
    MemoryReader reader{data, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readFromMemory, &error));
    if (!gif) return fail(gifError("not a GIF", error));

    GifFirstFrame result;
    int transparent = -1;
    bool decoded = false;
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    while (DGifGetRecordType(gif.get(), &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &code, &extension) != GIF_OK) break;
            if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr && extension[0] >= 4 &&
                !decoded) {
                transparent = (extension[1] & 1) ? extension[4] : -1;
            }
            bool broken = false;
            while (extension != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK) {
                    broken = true;
                    break;
                }
            }
            if (broken) break;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) break;
        if (DGifGetImageDesc(gif.get()) != GIF_OK) break;
        ++result.imageCount;
        if (decoded) {
            if (!skipImageData(gif.get())) break;
            continue;
        }
        const GifImageDesc& desc = gif->Image;
        const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (colors == nullptr || desc.Width <= 0 || desc.Height <= 0)
            return fail(Error::other("GIF frame without colours"));
        const std::uint32_t width = std::max<std::uint32_t>(gif->SWidth, desc.Left + desc.Width);
        const std::uint32_t height = std::max<std::uint32_t>(gif->SHeight, desc.Top + desc.Height);
        result.image = {width, height, Bytes(std::size_t{width} * height * 4, 0)};
        std::vector<GifPixelType> line(desc.Width);
        auto draw = [&](int row) {
            for (int x = 0; x < desc.Width; ++x) {
                const int index = line[x];
                if (index == transparent || index >= colors->ColorCount) continue;
                const GifColorType& c = colors->Colors[index];
                std::uint8_t* p =
                    &result.image.pixels[((static_cast<std::size_t>(desc.Top) + row) * width +
                                          static_cast<std::size_t>(desc.Left) + x) *
                                         4];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
        };
        if (desc.Interlace) {
            constexpr int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int row = offsets[pass]; row < desc.Height; row += steps[pass]) {
                    if (DGifGetLine(gif.get(), line.data(), desc.Width) != GIF_OK) {
                        return fail(gifError("GIF frame", gif->Error));
                    }
                    draw(row);
                }
            }
        } else {
            for (int row = 0; row < desc.Height; ++row) {
                if (DGifGetLine(gif.get(), line.data(), desc.Width) != GIF_OK) {
                    return fail(gifError("GIF frame", gif->Error));
                }
                draw(row);
            }
        }
        decoded = true;
    }
    if (!decoded) return fail(Error::other("GIF without a frame"));
    return result;
}

Result<Bytes> encodePng(const RgbaImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        return fail(Error::other(std::string("PNG encoding: ") + png.message));
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        return fail(Error::other(std::string("PNG encoding: ") + png.message));
    }
    out.resize(size);
    return out;
}

Result<RasterProperties> probeRaster(ByteView data) {
    RasterProperties p;
    if (isPng(data)) {
        if (data.size() < 33 || bigEndian32(&data[8]) != 13 ||
            std::memcmp(&data[12], "IHDR", 4) != 0) {
            return fail(Error::other("PNG without a header"));
        }
        p.type = RasterProperties::Type::png;
        p.pixelWidth = bigEndian32(&data[16]);
        p.pixelHeight = bigEndian32(&data[20]);
        p.depth = data[24];
        const std::uint8_t colorType = data[25];
        p.colorModel = colorType == 0 || colorType == 4 ? RasterProperties::ColorModel::gray
                       : colorType == 2 || colorType == 3 || colorType == 6
                           ? RasterProperties::ColorModel::rgb
                           : RasterProperties::ColorModel::other;
        p.imageCount = 1;
        // An animated PNG declares its frames in an acTL chunk before its image data.
        for (std::size_t at = 8; at + 12 <= data.size();) {
            const std::uint32_t length = bigEndian32(&data[at]);
            if (std::memcmp(&data[at + 4], "IDAT", 4) == 0) break;
            if (std::memcmp(&data[at + 4], "acTL", 4) == 0 && length >= 8 &&
                at + 16 <= data.size()) {
                p.imageCount = bigEndian32(&data[at + 8]);
                break;
            }
            if (length > data.size()) break;
            at += std::size_t{length} + 12;
        }
        return p;
    }
    if (isJpeg(data)) {
        std::unique_ptr<void, TurboCloser> handle(tjInitDecompress());
        if (!handle) return fail(Error::other("JPEG decoder unavailable"));
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height,
                                &subsampling, &colorspace) != 0) {
            return fail(Error::other(std::string("JPEG header: ") + tjGetErrorStr2(handle.get())));
        }
        p.type = RasterProperties::Type::jpeg;
        p.imageCount = 1;
        p.depth = 8;
        p.pixelWidth = static_cast<std::uint32_t>(width);
        p.pixelHeight = static_cast<std::uint32_t>(height);
        p.colorModel = colorspace == TJCS_GRAY ? RasterProperties::ColorModel::gray
                       : colorspace == TJCS_RGB || colorspace == TJCS_YCbCr
                           ? RasterProperties::ColorModel::rgb
                       : colorspace == TJCS_CMYK || colorspace == TJCS_YCCK
                           ? RasterProperties::ColorModel::cmyk
                           : RasterProperties::ColorModel::other;
        return p;
    }
    return fail(Error::other("neither PNG nor JPEG"));
}

Result<DecodedRaster> decodeRaster(ByteView data) {
    auto properties = probeRaster(data);
    if (!properties) return fail(properties.error());
    const bool gray = properties->colorModel == RasterProperties::ColorModel::gray;
    DecodedRaster out;
    out.width = properties->pixelWidth;
    out.height = properties->pixelHeight;
    out.bitsPerComponent = 8;
    out.bitsPerPixel = gray ? 8 : 32;
    out.bytesPerRow = std::size_t{out.width} * (gray ? 1 : 4);
    if (properties->type == RasterProperties::Type::png) {
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
            return fail(Error::other(std::string("PNG: ") + png.message));
        }
        png.format = gray ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
        out.pixels.resize(PNG_IMAGE_SIZE(png));
        if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
            png_image_free(&png);
            return fail(Error::other(std::string("PNG incomplete: ") + png.message));
        }
        if (png.warning_or_error != 0)
            return fail(Error::other(std::string("PNG damaged: ") + png.message));
        return out;
    }
    std::unique_ptr<void, TurboCloser> handle(tjInitDecompress());
    if (!handle) return fail(Error::other("JPEG decoder unavailable"));
    out.pixels.resize(out.bytesPerRow * out.height);
    if (tjDecompress2(handle.get(), data.data(), data.size(), out.pixels.data(),
                      static_cast<int>(out.width), 0, static_cast<int>(out.height),
                      gray ? TJPF_GRAY : TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
        return fail(Error::other(std::string("JPEG incomplete: ") + tjGetErrorStr2(handle.get())));
    }
    return out;
}

}  // namespace dudodozo::platform::graphics
