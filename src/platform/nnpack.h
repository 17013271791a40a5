/*
 * The convolution engine's C interface: NNPACK's declarations, values and struct
 * layouts, so that the system's NNPACK can be linked in its place. Our engine
 * (NnpackEngine.cpp) implements the three functions below; they are internal to
 * the library and not exported.
 */
#ifndef KIV_PLATFORM_NNPACK_H
#define KIV_PLATFORM_NNPACK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * C++ sees a fixed underlying type (the one C gives these enums), so that whatever
 * value a caller passes is a value of the type and the engine can refuse it.
 */
#ifdef __cplusplus
#define NNP_ENUM_BASE : unsigned int
#else
#define NNP_ENUM_BASE
#endif

enum nnp_status NNP_ENUM_BASE {
  nnp_status_success = 0,
  nnp_status_invalid_batch_size = 2,
  nnp_status_invalid_channels = 3,
  nnp_status_invalid_input_channels = 4,
  nnp_status_invalid_output_channels = 5,
  nnp_status_invalid_input_size = 10,
  nnp_status_invalid_input_stride = 11,
  nnp_status_invalid_input_padding = 12,
  nnp_status_invalid_kernel_size = 13,
  nnp_status_invalid_pooling_size = 14,
  nnp_status_invalid_pooling_stride = 15,
  nnp_status_invalid_algorithm = 16,
  nnp_status_invalid_transform_strategy = 17,
  /* These three share their values with the kernel and pooling ones. */
  nnp_status_invalid_output_subsampling = 13,
  nnp_status_invalid_activation = 14,
  nnp_status_invalid_activation_parameters = 15,
  nnp_status_unsupported_input_size = 20,
  nnp_status_unsupported_input_stride = 21,
  nnp_status_unsupported_input_padding = 22,
  nnp_status_unsupported_kernel_size = 23,
  nnp_status_unsupported_pooling_size = 24,
  nnp_status_unsupported_pooling_stride = 25,
  nnp_status_unsupported_algorithm = 26,
  nnp_status_unsupported_transform_strategy = 27,
  nnp_status_unsupported_activation = 28,
  nnp_status_unsupported_activation_parameters = 29,
  nnp_status_uninitialized = 50,
  nnp_status_unsupported_hardware = 51,
  nnp_status_out_of_memory = 52,
  nnp_status_insufficient_buffer = 53,
  nnp_status_misaligned_buffer = 54
};

enum nnp_convolution_algorithm NNP_ENUM_BASE {
  nnp_convolution_algorithm_auto = 0,
  nnp_convolution_algorithm_ft8x8 = 1,
  nnp_convolution_algorithm_ft16x16 = 2,
  nnp_convolution_algorithm_wt8x8 = 3,
  nnp_convolution_algorithm_implicit_gemm = 4,
  nnp_convolution_algorithm_direct = 5,
  nnp_convolution_algorithm_wt8x8_fp16 = 6
};

enum nnp_convolution_transform_strategy NNP_ENUM_BASE {
  nnp_convolution_transform_strategy_compute = 1,
  nnp_convolution_transform_strategy_precompute = 2,
  nnp_convolution_transform_strategy_reuse = 3,
  nnp_convolution_transform_strategy_block_based = nnp_convolution_transform_strategy_compute,
  nnp_convolution_transform_strategy_tuple_based = nnp_convolution_transform_strategy_compute
};

enum nnp_activation NNP_ENUM_BASE { nnp_activation_identity = 0, nnp_activation_relu = 1 };

struct nnp_size {
  size_t width;
  size_t height;
};

struct nnp_padding {
  size_t top;
  size_t right;
  size_t bottom;
  size_t left;
};

struct nnp_profile {
  double total;
  double input_transform;
  double kernel_transform;
  double output_transform;
  double block_multiplication;
};

typedef struct pthreadpool* pthreadpool_t;

enum nnp_status nnp_initialize(void);
enum nnp_status nnp_deinitialize(void);

/*
 * One image: input [input_channels][height][width], kernel
 * [output_channels][input_channels][kernel height][kernel width], bias
 * [output_channels], output [output_channels][out height][out width], width fastest;
 * out width = (left + width + right - kernel width) / subsampling width + 1, the
 * same for the height. A NULL workspace_buffer with a non-NULL workspace_size
 * stores the bytes needed and computes nothing.
 */
enum nnp_status nnp_convolution_inference(
    enum nnp_convolution_algorithm algorithm,
    enum nnp_convolution_transform_strategy transform_strategy, size_t input_channels,
    size_t output_channels, struct nnp_size input_size, struct nnp_padding input_padding,
    struct nnp_size kernel_size, struct nnp_size output_subsampling, const float* input,
    const float* kernel, const float* bias, float* output, void* workspace_buffer,
    size_t* workspace_size, enum nnp_activation activation, const void* activation_parameters,
    pthreadpool_t threadpool, struct nnp_profile* profile);

#undef NNP_ENUM_BASE

#ifdef __cplusplus
}
#endif

#endif
