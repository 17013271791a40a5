// Forward passes of the layers. Each reads sample b of its input as the first frame
// of example b of a float Feature, shapes its output to batch x 1 x the layer's
// output dimension and writes it. The `training` argument is consulted by none of
// them: batch normalisation follows its own `training_mode`.
//
// The records are passed as constant, but a forward writes the caches they point
// to (index mapping, group and batch statistics, scores), the convolution workspace
// and, with `normalize_weight`, the affine rows: one thread per layer at a time.
#pragma once

#include "features/Feature.h"
#include "nnet/NnetLayers.h"

// Through the convolution engine, one sample per call; dilation must be 1.
int convolution_forward_nnpack(const ConvolutionLayer* conv, const Feature* in, Feature* out,
                               bool training);
// The direct form; handles dilation.
int convolution_forward(const ConvolutionLayer* conv, const Feature* in, Feature* out,
                        bool training);
int pool_forward(const Pool* pool, const Feature* in, Feature* out, bool training);
int activation_forward(const Activation* act, const Feature* in, Feature* out, bool training);
// Scales every weight row to unit L2 norm (floor 1e-20); the bias is not touched.
int affineTransform_normalize_weight(AffineTransform* affine);
int affineTransform_forward(const AffineTransform* affine, const Feature* in, Feature* out,
                            bool training);
int layerNorm_forward(const LayerNorm* layer, const Feature* in, Feature* out, bool training);
int batchNorm_forward(const BatchNorm* layer, const Feature* in, Feature* out, bool training);
// One sample of the additive-margin softmax with scale s and margin m. Every
// logit, (z_y - m) s for the label y and z_j s for the others, is taken down by
// the largest of them before its exponential: no term exceeds 1, one is 1.
struct AMSoftmaxTerms {
  float margin_logit;  // (z_y - m) s
  float shift;         // the largest logit
  float target;        // e^(margin_logit - shift)
  float others;        // the terms of the other classes, summed in class order
};
// terms, when given, receives each class's term at its index: e^(z_j s - shift),
// and `target` at the label.
AMSoftmaxTerms amSoftmaxLoss_terms(const float* z, int32_t classes, int32_t label, float s, float m,
                                   float* terms);
// One loss value per sample: ln(target + others) + shift - margin_logit of its
// terms. The target feature holds the int16 class label of each sample.
int amSoftmaxLoss_forward(const AMSoftmaxLoss* loss, const Feature* scores, const Feature* target,
                          Feature* loss_out, bool training);
// Class scores into `scores`, then the loss; 0 when no loss is attached.
int lossWithAffine_forward(LossWithAffine* layer, const Feature* in, const Feature* target,
                           Feature* loss_out, bool training);
