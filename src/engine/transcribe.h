/* The speech engine library: loads GGUF model files and recognises 16 kHz
 * mono float audio.
 *
 * Every call that can fail answers a status (TRANSCRIBE_OK on success).
 * Records passed in carry their own size in `struct_size`, set by their
 * *_init function, so a caller built against another layout is refused with
 * TRANSCRIBE_ERR_ABI instead of reading past the record. Texts are UTF-8 and
 * NUL-terminated; a returned text lives as long as the object it came from.
 *
 * Architectures this build runs: "pocketsphinx" (a GGUF whose metadata names
 * a pocketsphinx acoustic model, language model and dictionary) and
 * "scripted" (answers from its metadata, for tests). Any other architecture
 * is read and refused with TRANSCRIBE_ERR_UNSUPPORTED_ARCH.
 *
 * A model may be freed while sessions still use it: it goes when the last
 * session does. Calls on one session must not overlap. */
#ifndef VOKRA_TRANSCRIBE_H
#define VOKRA_TRANSCRIBE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TRANSCRIBE_API __attribute__((visibility("default")))
#else
#define TRANSCRIBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum transcribe_status {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_BAD_MAGIC = 4,
  TRANSCRIBE_ERR_TRUNCATED = 5,
  TRANSCRIBE_ERR_BAD_METADATA = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_NULL_HANDLE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_FEATURE = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_ABI = 14,
  TRANSCRIBE_ERR_UNSUPPORTED_BACKEND = 15,
  TRANSCRIBE_ERR_UNSUPPORTED_DEVICE = 16,
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_TRUNCATED_OUTPUT = 18
} transcribe_status;

/* Backend ids for the load parameters. */
enum {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1,
  TRANSCRIBE_BACKEND_CUDA = 2,
  TRANSCRIBE_BACKEND_METAL = 3,
  TRANSCRIBE_BACKEND_VULKAN = 5
};

/* Device types; 1 and 2 are GPUs. */
enum { TRANSCRIBE_DEVICE_CPU = 0, TRANSCRIBE_DEVICE_GPU = 1, TRANSCRIBE_DEVICE_IGPU = 2, TRANSCRIBE_DEVICE_ACCEL = 3 };

/* Features for transcribe_model_supports. */
enum { TRANSCRIBE_FEATURE_TIMESTAMPS = 1, TRANSCRIBE_FEATURE_PUNCTUATION = 4, TRANSCRIBE_FEATURE_ITN = 5 };

/* Log levels handed to the hook. */
enum { TRANSCRIBE_LOG_INFO = 1, TRANSCRIBE_LOG_WARN = 2, TRANSCRIBE_LOG_ERROR = 3, TRANSCRIBE_LOG_DEBUG = 4, TRANSCRIBE_LOG_CONT = 5 };

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

typedef void (*transcribe_log_fn)(int level, const char* text, void* user_data);

typedef struct transcribe_backend_device {
  size_t struct_size;
  const char* name;
  const char* description;
  const char* kind;    /* "cpu", "gpu", ... */
  const char* id;      /* may be NULL */
  uint64_t memory_bytes;
  int type;            /* TRANSCRIBE_DEVICE_* */
} transcribe_backend_device;

typedef struct transcribe_model_load_params {
  size_t struct_size;
  int backend;          /* TRANSCRIBE_BACKEND_* */
  size_t device_index;  /* registry index; 0 chooses automatically */
} transcribe_model_load_params;

typedef struct transcribe_capabilities {
  size_t struct_size;
  const char* const* languages;
  size_t n_languages;
  uint64_t max_audio_ms; /* 0: no limit */
} transcribe_capabilities;

typedef struct transcribe_session_params {
  size_t struct_size;
  int n_threads; /* 0: the library's choice */
} transcribe_session_params;

typedef struct transcribe_session_limits {
  size_t struct_size;
  uint64_t max_audio_ms; /* 0: no limit */
} transcribe_session_limits;

typedef struct transcribe_run_params {
  size_t struct_size;
  const char* language;   /* NULL: detect */
  int32_t beam_size;      /* 0: the model's own */
  int32_t best_of;        /* 1 */
  int32_t punctuation;    /* 0 off, 2 on when supported */
  int32_t normalization;  /* 0 off, 2 on when supported */
  const char* initial_prompt;
  uint8_t translate;
  const void* extension;  /* architecture-specific block, unused here */
  int32_t max_tokens;     /* -1: no limit */
} transcribe_run_params;

TRANSCRIBE_API const char* transcribe_version(void);
TRANSCRIBE_API const char* transcribe_status_string(int status);
TRANSCRIBE_API void transcribe_log_set(transcribe_log_fn fn, void* user_data);
TRANSCRIBE_API int transcribe_init_backends_default(void);

TRANSCRIBE_API size_t transcribe_backend_device_count(void);
TRANSCRIBE_API void transcribe_backend_device_init(transcribe_backend_device* device);
TRANSCRIBE_API int transcribe_get_backend_device(size_t index, transcribe_backend_device* out);
TRANSCRIBE_API int transcribe_backend_available(int backend);

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* params);
TRANSCRIBE_API int transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                              transcribe_model** out);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
TRANSCRIBE_API int transcribe_model_get_device(const transcribe_model* model, transcribe_backend_device* out);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* caps);
TRANSCRIBE_API int transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* out);
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API int transcribe_model_supports(const transcribe_model* model, int feature);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* params);
TRANSCRIBE_API int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out);
TRANSCRIBE_API void transcribe_session_limits_init(transcribe_session_limits* limits);
TRANSCRIBE_API int transcribe_session_get_limits(const transcribe_session* session, transcribe_session_limits* out);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* params);
TRANSCRIBE_API int transcribe_run(transcribe_session* session, const float* samples, size_t n_samples,
                                  const transcribe_run_params* params);
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

/* The last failure's detail on this thread ("" when none): what the status
 * alone cannot say, such as which file is missing. */
TRANSCRIBE_API const char* transcribe_last_error_detail(void);

#ifdef __cplusplus
}
#endif

#endif
