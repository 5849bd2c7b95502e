// WebP in and out with libwebp: lossy at a quality or lossless, alpha kept;
// the ICC profile, EXIF and XMP chunks carried through libwebp's mux.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <vector>

#include "host/codec/formats.h"

namespace plughost::codec {

namespace {

std::string chunk_of(const WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator iterator;
  std::string out;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &iterator) != 0) {
    out.assign(reinterpret_cast<const char*>(iterator.chunk.bytes), iterator.chunk.size);
  }
  WebPDemuxReleaseChunkIterator(&iterator);
  return out;
}

int encode_progress(int percent, const WebPPicture* picture) {
  const auto* progress = static_cast<const RowProgress*>(picture->user_data);
  const_cast<RowProgress*>(progress)->rows_done(uint64_t(percent));
  return 1;
}

int write_memory(const uint8_t* data, size_t size, const WebPPicture* picture) {
  static_cast<std::string*>(picture->custom_ptr)->append(reinterpret_cast<const char*>(data), size);
  return 1;
}

}  // namespace

Picture decode_webp(const std::string& name, std::string_view bytes, const DecodeOptions& options) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw ImageError(name, "truncated");
  if (status != VP8_STATUS_OK) throw ImageError(name, "corrupt WebP");
  if (features.has_animation) throw ImageError(name, "an animated WebP (only still images are read)");
  PixelSink sink(name, options);
  uint8_t* pixels = sink.allocate(uint32_t(features.width), uint32_t(features.height));
  RowProgress progress(options.progress, "decoding", 1);
  progress.rows_done(0);
  const size_t stride = size_t(features.width) * kArgbBytes;
  if (WebPDecodeARGBInto(data, bytes.size(), pixels, stride * size_t(features.height), static_cast<int>(stride)) ==
      nullptr) {
    // The RIFF header says how long the file is.
    const uint64_t riff =
        uint64_t(data[4]) | uint64_t(data[5]) << 8 | uint64_t(data[6]) << 16 | uint64_t(data[7]) << 24;
    throw ImageError(name, bytes.size() < riff + 8 ? "truncated" : "corrupt WebP");
  }
  progress.finish();
  Picture picture;
  picture.width = features.width;
  picture.height = features.height;
  WebPData whole{data, bytes.size()};
  if (WebPDemuxer* demux = WebPDemux(&whole); demux != nullptr) {
    picture.metadata.icc = chunk_of(demux, "ICCP");
    picture.metadata.exif = chunk_of(demux, "EXIF");
    picture.metadata.xmp = chunk_of(demux, "XMP ");
    WebPDemuxDelete(demux);
  }
  picture.stored.format = Format::Webp;
  picture.stored.alpha = features.has_alpha != 0;
  picture.pixels = sink.take();
  return picture;
}

std::string encode_webp(const EncodeJob& job) {
  const EncodeOptions& options = *job.options;
  if (options.quality < 1 || options.quality > 100) throw ImageError("the WebP quality is 1 to 100");
  WebPConfig config;
  if (WebPConfigInit(&config) == 0) throw ImageError("cannot start the WebP encoder");
  config.quality = static_cast<float>(options.quality);
  config.lossless = options.lossless ? 1 : 0;
  config.exact = options.lossless ? 1 : 0;  // the colour under transparent pixels too
  config.thread_level = options.threads == 1 ? 0 : 1;
  WebPPicture picture;
  if (WebPPictureInit(&picture) == 0) throw ImageError("cannot start the WebP encoder");
  picture.use_argb = 1;
  picture.width = job.width;
  picture.height = job.height;
  struct Free {
    WebPPicture* p;
    ~Free() { WebPPictureFree(p); }
  } free_picture{&picture};
  // RGBA rows, as libwebp imports them.
  const int channels = job.layout.alpha ? 4 : 3;
  std::vector<uint8_t> rgba(size_t(job.width) * size_t(job.height) * channels);
  const size_t pixels = size_t(job.width) * size_t(job.height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = job.argb + i * kArgbBytes;
    uint8_t* o = rgba.data() + i * channels;
    o[0] = p[1];
    o[1] = p[2];
    o[2] = p[3];
    if (channels == 4) o[3] = p[0];
  }
  const int stride = job.width * channels;
  const int imported = channels == 4 ? WebPPictureImportRGBA(&picture, rgba.data(), stride)
                                     : WebPPictureImportRGB(&picture, rgba.data(), stride);
  std::vector<uint8_t>().swap(rgba);
  if (imported == 0) throw ImageError("not enough memory to encode a WebP");
  std::string bitstream;
  picture.writer = write_memory;
  picture.custom_ptr = &bitstream;
  RowProgress progress(options.progress, "encoding", 100);
  picture.progress_hook = encode_progress;
  picture.user_data = &progress;
  if (WebPEncode(&config, &picture) == 0) {
    throw ImageError("cannot encode a WebP (error " + std::to_string(picture.error_code) + ")");
  }
  progress.finish();
  const Metadata* m = job.metadata;
  if (m == nullptr || (m->icc.empty() && m->exif.empty() && m->xmp.empty())) return bitstream;

  WebPMux* mux = WebPMuxNew();
  if (mux == nullptr) throw ImageError("not enough memory to encode a WebP");
  struct Delete {
    WebPMux* m;
    ~Delete() { WebPMuxDelete(m); }
  } delete_mux{mux};
  WebPData image{reinterpret_cast<const uint8_t*>(bitstream.data()), bitstream.size()};
  bool ok = WebPMuxSetImage(mux, &image, 0) == WEBP_MUX_OK;
  const auto set = [&](const char* fourcc, const std::string& value) {
    if (value.empty()) return;
    WebPData data{reinterpret_cast<const uint8_t*>(value.data()), value.size()};
    ok = ok && WebPMuxSetChunk(mux, fourcc, &data, 1) == WEBP_MUX_OK;
  };
  set("ICCP", m->icc);
  set("EXIF", m->exif);
  set("XMP ", m->xmp);
  WebPData assembled;
  WebPDataInit(&assembled);
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  std::string out = ok ? std::string(reinterpret_cast<const char*>(assembled.bytes), assembled.size) : std::string();
  WebPDataClear(&assembled);
  if (!ok) throw ImageError("cannot add the metadata to a WebP");
  return out;
}

}  // namespace plughost::codec
