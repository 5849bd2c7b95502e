// PNG and JPEG in and out as 8-bit ARGB.
//
// libpng and libjpeg report errors by longjmp. Each decoder and encoder is one
// plain function whose state lives in a plain record owned by its caller, so a
// jump never crosses a frame that holds a C++ object; the C++ wrappers around
// them turn the record's outcome into an ImageError.
#include "host/image_io.h"
#include "host/output_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace plughost {

namespace {

constexpr int kArgbBytes = 4;

enum class Outcome { Ok, LibraryError, Truncated, TooLarge, NoMemory, Unsupported };

// How a library call ended; the error handlers fill it in before they jump.
struct Failure {
  Outcome outcome = Outcome::Ok;
  char message[JMSG_LENGTH_MAX + 64] = {};
};

struct DecodeJob {
  Failure failure;
  FILE* file;
  uint64_t max_pixels;
  const PixelAllocator* allocate;
  uint8_t* pixels;   // the caller's buffer, once allocated
  uint8_t* scratch;  // one CMYK row (JPEG only), malloc'd
  uint32_t width;
  uint32_t height;
  jmp_buf jump;      // JPEG only; libpng keeps its own
};

struct EncodeJob {
  Failure failure;
  FILE* file;
  const uint8_t* argb;
  int32_t width;
  int32_t height;
  int quality;
  jmp_buf jump;
};

void set_failure(Failure* failure, Outcome outcome, const char* message) {
  failure->outcome = outcome;
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
}

uint8_t* call_allocator(const PixelAllocator& allocate, size_t bytes) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}

// Checks the header's size against the limit, then asks for the buffer.
// Checks the header's size against the limit, in 64 bits.
bool within_limit(DecodeJob* job, uint32_t width, uint32_t height) {
  job->width = width;
  job->height = height;
  const uint64_t pixels = uint64_t{width} * uint64_t{height};
  if (pixels > job->max_pixels || width > INT32_MAX || height > INT32_MAX) {
    job->failure.outcome = Outcome::TooLarge;
    return false;
  }
  return true;
}

// Checks the size against the limit, then asks for the buffer.
bool take_buffer(DecodeJob* job, uint32_t width, uint32_t height) {
  if (!within_limit(job, width, height)) return false;
  const uint64_t pixels = uint64_t{width} * uint64_t{height};
  job->pixels = call_allocator(*job->allocate, static_cast<size_t>(pixels * kArgbBytes));
  if (job->pixels == nullptr) {
    job->failure.outcome = Outcome::NoMemory;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// PNG

void png_fail(png_structp png, png_const_charp message) {
  set_failure(static_cast<Failure*>(png_get_error_ptr(png)), Outcome::LibraryError, message);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

bool decode_png(DecodeJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job->failure, png_fail, png_ignore_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    job->failure.outcome = Outcome::NoMemory;
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, job->file);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);

  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  // Before libpng allocates rows of its own for the image.
  if (!within_limit(job, width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int colour = png_get_color_type(png, info);
  png_set_expand(png);  // palette, grey below 8 bits and tRNS
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_swap_alpha(png);
  } else {
    png_set_filler(png, 0xFF, PNG_FILLER_BEFORE);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * kArgbBytes) {
    job->failure.outcome = Outcome::Unsupported;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (!take_buffer(job, width, height)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Row by row, so no table of row pointers is needed; an interlaced image
  // fills the rows over its passes.
  const size_t stride = size_t{width} * kArgbBytes;
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < height; ++y) png_read_row(png, job->pixels + y * stride, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encode_png(EncodeJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job->failure, png_fail, png_ignore_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    job->failure.outcome = Outcome::NoMemory;
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, job->file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(job->width), static_cast<png_uint_32>(job->height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_swap_alpha(png);  // ARGB in memory, RGBA in the file
  const size_t stride = static_cast<size_t>(job->width) * kArgbBytes;
  for (int32_t y = 0; y < job->height; ++y) {
    png_write_row(png, const_cast<png_bytep>(job->argb + static_cast<size_t>(y) * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------------------
// JPEG

template <class Job>
Job* job_of(j_common_ptr cinfo) {
  return static_cast<Job*>(cinfo->client_data);
}

template <class Job>
void jpeg_fail(j_common_ptr cinfo) {
  Job* job = job_of<Job>(cinfo);
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  set_failure(&job->failure, Outcome::LibraryError, text);
  std::longjmp(job->jump, 1);
}

// Warnings are let pass, except the data ending early, at the end of the
// file or at a marker: the library would then make up the rest of the image.
void jpeg_read_message(j_common_ptr cinfo, int level) {
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    auto* job = job_of<DecodeJob>(cinfo);
    job->failure.outcome = Outcome::Truncated;
    std::longjmp(job->jump, 1);
  }
}

// One CMYK row to ARGB. Files with an Adobe marker store the inks inverted,
// as the programs that write them do.
void cmyk_to_argb(const uint8_t* cmyk, uint8_t* argb, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, argb += kArgbBytes) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    argb[0] = 255;
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      argb[1 + c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool decode_jpeg(DecodeJob* job) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = jpeg_fail<DecodeJob>;
  errors.emit_message = jpeg_read_message;
  cinfo.client_data = job;
  if (setjmp(job->jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(job->scratch);
    job->scratch = nullptr;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, job->file);
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_ARGB;
  if (!take_buffer(job, cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4 || cinfo.output_width != job->width || cinfo.output_height != job->height) {
    job->failure.outcome = Outcome::Unsupported;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const size_t stride = size_t{job->width} * kArgbBytes;
  if (cmyk) {
    job->scratch = static_cast<uint8_t*>(std::malloc(stride));
    if (job->scratch == nullptr) {
      job->failure.outcome = Outcome::NoMemory;
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* row = job->pixels + cinfo.output_scanline * stride;
    JSAMPROW target = cmyk ? job->scratch : row;
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) cmyk_to_argb(job->scratch, row, job->width, cinfo.saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(job->scratch);
  job->scratch = nullptr;
  return true;
}

bool encode_jpeg(EncodeJob* job) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  errors.error_exit = jpeg_fail<EncodeJob>;
  cinfo.client_data = job;
  if (setjmp(job->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, job->file);
  cinfo.image_width = static_cast<JDIMENSION>(job->width);
  cinfo.image_height = static_cast<JDIMENSION>(job->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_ARGB;  // the alpha byte is dropped
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(job->width) * kArgbBytes;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job->argb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---------------------------------------------------------------------------
// The C++ side.

enum class Format { None, Png, Jpeg };

Format format_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return Format::None;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "png") return Format::Png;
  if (extension == "jpg" || extension == "jpeg") return Format::Jpeg;
  return Format::None;
}

std::string describe(const std::string& path, const Failure& failure, uint32_t width, uint32_t height,
                     uint64_t max_pixels, const char* kind) {
  switch (failure.outcome) {
    case Outcome::Truncated: return path + ": truncated";
    case Outcome::TooLarge:
      return path + ": " + std::to_string(width) + " x " + std::to_string(height) + " is over the limit of " +
             std::to_string(max_pixels) + " pixels";
    case Outcome::NoMemory:
      return path + ": not enough memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    case Outcome::Unsupported: return path + ": unsupported " + std::string(kind) + " layout";
    case Outcome::LibraryError: return path + ": corrupt " + std::string(kind) + " (" + failure.message + ")";
    case Outcome::Ok: break;
  }
  return path + ": unreadable";
}

std::string errno_text(int error) { return std::strerror(error); }

// Closes a FILE on every way out of a scope.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

namespace {

// Decodes an open file or memory stream; `name` is what the messages call it.
DecodedImage decode_stream(FILE* file, const std::string& name, uint64_t max_pixels, const PixelAllocator& allocate,
                           const std::function<void(uint8_t*)>& release) {
  unsigned char signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, file);
  if (std::ferror(file)) throw ImageError(name + ": cannot read (" + errno_text(errno) + ")");
  const bool png = got == 8 && png_sig_cmp(signature, 0, 8) == 0;
  const bool jpeg = got >= 3 && signature[0] == 0xFF && signature[1] == 0xD8 && signature[2] == 0xFF;
  if (!png && !jpeg) throw ImageError(name + ": not a PNG or JPEG file");
  if (std::fseek(file, 0, SEEK_SET) != 0) throw ImageError(name + ": cannot read (not a seekable file)");

  DecodeJob job{};
  job.file = file;
  job.max_pixels = max_pixels;
  job.allocate = &allocate;
  const bool ok = png ? decode_png(&job) : decode_jpeg(&job);
  if (!ok) {
    // libpng reports a short read as a plain read error.
    if (png && job.failure.outcome == Outcome::LibraryError && std::feof(file)) {
      job.failure.outcome = Outcome::Truncated;
    }
    if (job.pixels != nullptr && release) release(job.pixels);
    throw ImageError(describe(name, job.failure, job.width, job.height, max_pixels, png ? "PNG" : "JPEG"));
  }
  return {static_cast<int32_t>(job.width), static_cast<int32_t>(job.height), job.pixels};
}

}  // namespace

DecodedImage read_image(const std::string& path, uint64_t max_pixels, const PixelAllocator& allocate,
                        const std::function<void(uint8_t*)>& release) {
  FileCloser closer{std::fopen(path.c_str(), "rb")};
  if (closer.file == nullptr) throw ImageError(path + ": cannot open (" + errno_text(errno) + ")");
  struct stat info {};
  if (fstat(fileno(closer.file), &info) == 0 && S_ISDIR(info.st_mode)) throw ImageError(path + ": is a directory");
  return decode_stream(closer.file, path, max_pixels, allocate, release);
}

DecodedImage read_image_data(const std::string& name, std::string_view bytes, uint64_t max_pixels,
                             const PixelAllocator& allocate, const std::function<void(uint8_t*)>& release) {
  if (bytes.empty()) throw ImageError(name + ": empty file");
  FileCloser closer{fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb")};
  if (closer.file == nullptr) throw ImageError(name + ": cannot read (" + errno_text(errno) + ")");
  return decode_stream(closer.file, name, max_pixels, allocate, release);
}

std::string encode_png_data(const uint8_t* argb, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || argb == nullptr) throw ImageError("no image to encode");
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  if (file == nullptr) throw ImageError(std::string("cannot encode a PNG (") + errno_text(errno) + ")");
  EncodeJob job{};
  job.file = file;
  job.argb = argb;
  job.width = width;
  job.height = height;
  const bool ok = encode_png(&job) && std::ferror(file) == 0;
  std::fclose(file);  // fills in buffer and size
  std::string out = ok ? std::string(buffer, size) : std::string();
  std::free(buffer);
  if (!ok) throw ImageError(std::string("cannot encode a PNG (") + job.failure.message + ")");
  return out;
}

bool writable_extension(const std::string& path) { return format_of(path) != Format::None; }

void write_image(const std::string& path, const uint8_t* argb, int32_t width, int32_t height, int jpeg_quality,
                 const std::function<bool()>& cancelled) {
  const Format format = format_of(path);
  if (format == Format::None) throw ImageError(path + ": unknown image format (use .png, .jpg or .jpeg)");
  if (width <= 0 || height <= 0 || argb == nullptr) throw ImageError(path + ": no image to write");

  // The whole file is encoded in memory first: a failure of the encoder then
  // leaves nothing behind, and the writer only ever places complete files.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  if (file == nullptr) throw ImageError(path + ": cannot encode (" + errno_text(errno) + ")");
  EncodeJob job{};
  job.file = file;
  job.argb = argb;
  job.width = width;
  job.height = height;
  job.quality = jpeg_quality;
  const bool ok = (format == Format::Png ? encode_png(&job) : encode_jpeg(&job)) && std::ferror(file) == 0;
  std::fclose(file);  // fills in buffer and size
  const std::string reason = job.failure.message;
  struct Freer {
    char* p;
    ~Freer() { std::free(p); }
  } freer{buffer};
  if (!ok) throw ImageError(path + ": cannot write (" + reason + ")");
  write_output_file(path, std::string_view(buffer, size), cancelled);
}

}  // namespace plughost
