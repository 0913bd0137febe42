// JPEG decoding with libjpeg: decoded smaller when the screen does not need every pixel.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/picture/decoders.h"

namespace omb::picture_detail {

namespace {

// Progressive files with absurd numbers of scans take ages for nothing; real ones have a dozen.
constexpr int kMaxScans = 500;
// Rows asked of libjpeg in one call.
constexpr int kRowsPerCall = 16;
// libjpeg's own working memory (the coefficient buffer of a progressive file, mostly).
constexpr long kMaxLibjpegMemory = 768L * 1024 * 1024;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr, int) {}
void OnOutput(j_common_ptr) {}

void OnProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    cinfo->err->msg_code = JERR_BAD_PROGRESSION;
    cinfo->err->error_exit(cinfo);
  }
}

struct JpegJob {
  const std::uint8_t* data;
  std::size_t size;
  QSize useful;
  QImage image;       // the decoded frame, once its size is known
  std::unique_ptr<FramePrefault> prefault;  // faulting in the frame's memory meanwhile
  QSize fullSize;
  bool cmyk = false;
  bool adobe = false;
  int rowsDone = 0;
};

int ChooseDenominator(const jpeg_decompress_struct& cinfo, QSize useful) {
  if (useful.width() <= 0 || useful.height() <= 0) return 1;
  for (int denom : {8, 4, 2}) {
    const std::int64_t w = (static_cast<std::int64_t>(cinfo.image_width) + denom - 1) / denom;
    const std::int64_t h = (static_cast<std::int64_t>(cinfo.image_height) + denom - 1) / denom;
    if (w >= useful.width() && h >= useful.height()) return denom;
  }
  return 1;
}

// Everything that libjpeg may leave by longjmp lives in this one function, and it holds no C++
// object of its own: the job (owned by the caller) keeps the image, so nothing is skipped.
// Returns false when not a single row came out.
bool RunDecoder(JpegJob* job, jpeg_decompress_struct* cinfo, ErrorManager* err,
                jpeg_progress_mgr* progress, JSAMPROW* cmykRow) {
  cinfo->err = jpeg_std_error(&err->base);
  err->base.error_exit = OnError;
  err->base.emit_message = OnMessage;
  err->base.output_message = OnOutput;
  if (setjmp(err->jump)) {
    return job->rowsDone > 0;
  }
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxLibjpegMemory;
  progress->progress_monitor = OnProgress;
  cinfo->progress = progress;
  jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo->image_width == 0 || cinfo->image_height == 0) return false;
  job->fullSize = QSize(static_cast<int>(std::min<JDIMENSION>(cinfo->image_width, 0x7fffffff)),
                        static_cast<int>(std::min<JDIMENSION>(cinfo->image_height, 0x7fffffff)));
  cinfo->scale_num = 1;
  cinfo->scale_denom = ChooseDenominator(*cinfo, job->useful);
  cinfo->dct_method = JDCT_ISLOW;
  switch (cinfo->jpeg_color_space) {
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo->out_color_space = JCS_CMYK;
      job->cmyk = true;
      job->adobe = cinfo->saw_Adobe_marker;
      break;
    default:
      // Grey, YCbCr and RGB come out as B, G, R, A bytes: the memory order of a QImage pixel.
      cinfo->out_color_space = JCS_EXT_BGRA;
      break;
  }
  jpeg_calc_output_dimensions(cinfo);
  if (!SizeAllowed(cinfo->output_width, cinfo->output_height)) return false;
  job->image = NewFrame(cinfo->output_width, cinfo->output_height);
  if (job->image.isNull()) return false;
  job->prefault = std::make_unique<FramePrefault>(job->image);
  if (job->cmyk) {
    *cmykRow = static_cast<JSAMPROW>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
        static_cast<std::size_t>(cinfo->output_width) * 4));
  }
  jpeg_start_decompress(cinfo);
  const int height = job->image.height();
  // Straight into the frame, several rows a call.
  while (!job->cmyk && cinfo->output_scanline < cinfo->output_height && job->rowsDone < height) {
    JSAMPROW rows[kRowsPerCall];
    const int n = std::min(kRowsPerCall, height - job->rowsDone);
    for (int i = 0; i < n; ++i) rows[i] = job->image.scanLine(job->rowsDone + i);
    const auto got = static_cast<int>(jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(n)));
    if (got == 0) break;
    job->rowsDone += got;
  }
  while (job->cmyk && cinfo->output_scanline < cinfo->output_height && job->rowsDone < height) {
    auto* line = reinterpret_cast<std::uint32_t*>(job->image.scanLine(job->rowsDone));
    JSAMPROW row = *cmykRow;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
    const std::uint8_t* p = *cmykRow;
    for (int x = 0, w = job->image.width(); x < w; ++x, p += 4) {
      // Adobe writes the inks inverted (0 = full ink); others store them straight.
      int c = p[0], m = p[1], y = p[2], k = p[3];
      if (!job->adobe) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      line[x] = qRgb(c * k / 255, m * k / 255, y * k / 255);
    }
    ++job->rowsDone;
  }
  jpeg_finish_decompress(cinfo);
  return job->rowsDone > 0;
}

}  // namespace

std::shared_ptr<Picture> DecodeJpeg(const std::uint8_t* data, std::size_t size, QSize usefulSize) {
  JpegJob job{data, size, usefulSize, QImage(), nullptr, QSize()};
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  std::memset(&cinfo, 0, sizeof cinfo);
  jpeg_progress_mgr progress;
  std::memset(&progress, 0, sizeof progress);
  JSAMPROW cmykRow = nullptr;
  const bool ok = RunDecoder(&job, &cinfo, &err, &progress, &cmykRow);
  job.prefault.reset();
  jpeg_destroy_decompress(&cinfo);
  if (!ok || job.image.isNull()) return nullptr;
  auto picture = std::make_shared<Picture>();
  // Rows libjpeg never delivered (a broken file) stay transparent.
  picture->frames.push_back(std::move(job.image));
  picture->fullSize = job.fullSize;
  return picture;
}

}  // namespace omb::picture_detail
