/* C interface of the voice isolation runtime (the Rust crate in this folder).
 *
 * A template is the loaded model, shared read-only by its instances; an instance holds the state
 * of one audio stream and is used by one thread at a time. Functions that can fail return null or
 * -1 and store an error text in *err (free it with vi_string_free); no failure aborts. */
#ifndef IVRA_VI_RUNTIME_H
#define IVRA_VI_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vi_template vi_template;
typedef struct vi_instance vi_instance;

/* Runtime parameters applied to every instance of a template. */
typedef struct vi_params {
  float atten_lim_db;      /* initial attenuation limit (magnitude; >= 100 none, < 0.01 no reduction) */
  float min_db_thresh;     /* local SNR (dB) below which a frame is muted */
  float max_db_erb_thresh; /* local SNR (dB) above which a frame is left alone */
  float max_db_df_thresh;  /* local SNR (dB) above which the deep filter is skipped */
  int post_filter;         /* must be 0: the post filter is not supported */
  float post_filter_beta;  /* post filter strength, unused while it is off */
} vi_params;

/* Loads the model from its archive (gzip-compressed tar with config.ini, enc.onnx, erb_dec.onnx,
 * df_dec.onnx). */
const vi_template* vi_template_load(const uint8_t* bytes, size_t len, const vi_params* params, char** err);
/* Samples per frame the model takes and gives. */
size_t vi_template_hop_size(const vi_template* tmpl);
/* Drops the caller's reference; live instances keep the template. */
void vi_template_free(const vi_template* tmpl);

vi_instance* vi_instance_new(const vi_template* tmpl, char** err);
/* One frame of `len` (the hop size) samples in, one out. Returns 0, or -1 with *err set. */
int vi_instance_process(vi_instance* inst, const float* input, float* output, size_t len, char** err);
void vi_instance_set_atten_lim(vi_instance* inst, float db);
/* Back to a freshly made state (keeps the attenuation limit). Returns 0, or -1 with *err set. */
int vi_instance_reset(vi_instance* inst, char** err);
void vi_instance_free(vi_instance* inst);

void vi_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
