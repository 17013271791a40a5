// Backward passes, parameter counts, gradient clearing, the SGD step and the
// training flags of the layers.
//
// A backward pass takes the gradient of the layer's input to write (in_grad), the
// gradient of its output (out_grad) and the layer's input and output as they were
// in the forward of the same batch, whose caches it reads. It overwrites in_grad
// and adds its parameter gradients into `deltas`, which keep accumulating until
// they are cleared.
#pragma once

#include "features/Feature.h"
#include "nnet/NnetLayers.h"

int activation_backward(Activation* act, Feature* in_grad, const Feature* out_grad,
                        const Feature* in, const Feature* out, bool training);
int affineTransform_backward(AffineTransform* affine, Feature* in_grad, const Feature* out_grad,
                             const Feature* in, const Feature* out, bool training);
int convolution_backward(ConvolutionLayer* conv, Feature* in_grad, const Feature* out_grad,
                         const Feature* in, const Feature* out, bool training);
int pool_backward(Pool* pool, Feature* in_grad, const Feature* out_grad, const Feature* in,
                  const Feature* out, bool training);
int layerNorm_backward(LayerNorm* layer, Feature* in_grad, const Feature* out_grad,
                       const Feature* in, const Feature* out, bool training);
int batchNorm_backward(BatchNorm* layer, Feature* in_grad, const Feature* out_grad,
                       const Feature* in, const Feature* out, bool training);
// The gradient of the summed loss with respect to the class scores.
int amSoftmaxLoss_backward(AMSoftmaxLoss* loss, Feature* scores_grad, const Feature* target,
                           const Feature* scores, const Feature* loss_values, bool training);
// Loss gradient into `scores_grad`, then the embedded affine's backward into
// in_grad; 0 when no loss is attached.
int lossWithAffine_backward(LossWithAffine* layer, Feature* in_grad, const Feature* target,
                            const Feature* in, const Feature* loss_values, bool training);

int cal_params_size_activation(const Activation* layer, int* count);
int cal_params_size_affineTransform(const AffineTransform* layer, int* count);
int cal_params_size_convolution(const ConvolutionLayer* layer, int* count);
int cal_params_size_pool(const Pool* layer, int* count);
int cal_params_size_layerNorm(const LayerNorm* layer, int* count);
int cal_params_size_batchNorm(const BatchNorm* layer, int* count);
int cal_params_size_amSoftmaxLoss(const AMSoftmaxLoss* layer, int* count);
int cal_params_size_lossWithAffine(const LossWithAffine* layer, int* count);

int zero_grad(FloatDataSection* section);
int zero_grad_affineTransform(AffineTransform* layer);
int zero_grad_convolution(ConvolutionLayer* layer);
int zero_grad_layerNorm(LayerNorm* layer);
int zero_grad_batchNorm(BatchNorm* layer);
int zero_grad_lossWithAffine(LossWithAffine* layer);
int zero_grad_pool(Pool* layer);
int zero_grad_activation(Activation* layer);
int zero_grad_amSoftmaxLoss(AMSoftmaxLoss* layer);

// params -= deltas * lr, fused; the gradients stay.
int step_SGD(FloatDataSection* params, FloatDataSection* deltas, float learning_rate);
// True when step_SGD would leave every gradient and every updated value finite.
bool step_SGD_is_finite(const FloatDataSection* params, const FloatDataSection* deltas,
                        float learning_rate);
// The affine forms renormalise the rows afterwards when `normalize_weight` is set.
int step_SGD_affineTransform(AffineTransform* layer, float learning_rate);
int step_SGD_convolution(ConvolutionLayer* layer, float learning_rate);
int step_SGD_layerNorm(LayerNorm* layer, float learning_rate);
int step_SGD_batchNorm(BatchNorm* layer, float learning_rate);
int step_SGD_lossWithAffine(LossWithAffine* layer, float learning_rate);
int step_SGD_pool(Pool* layer, float learning_rate);
int step_SGD_activation(Activation* layer, float learning_rate);
int step_SGD_amSoftmaxLoss(AMSoftmaxLoss* layer, float learning_rate);

int set_training_mode_activation(Activation* layer, bool training);
int set_training_mode_affineTransform(AffineTransform* layer, bool training);
int set_training_mode_convolution(ConvolutionLayer* layer, bool training);
int set_training_mode_pool(Pool* layer, bool training);
int set_training_mode_layerNorm(LayerNorm* layer, bool training);
int set_training_mode_batchNorm(BatchNorm* layer, bool training);
int set_training_mode_amSoftmaxLoss(AMSoftmaxLoss* layer, bool training);
// The flag of the LossWithAffine only, not of its affine or its loss.
int set_training_mode_lossWithAffine(LossWithAffine* layer, bool training);
int set_training_mode_nllLoss(NllLoss* layer, bool training);
