"""Blur kernels and their shader text.

`BLUR_FUNCTION` is GLSL text that defines

    vec4 qm_blur(sampler2D source, vec2 centre, vec2 step_uv, float radius, bool gaussian)

a one-directional blur of a straight-alpha linear texture around `centre`:
taps at `centre + step_uv * offset` for offsets from -radius to +radius (so a
radius is counted in steps; with a step of one texel it is in pixels). Taps are
bilinear samples with the coordinates clamped to the first and last texel
centre, summed as premultiplied colour in display (sRGB) encoding, and the
result is returned as straight-alpha linear colour, like a texture sample.

- `gaussian` false: an evenly spaced box of max(1, ceil(2 * radius)) + 1 taps
  (at most 513) from -radius to +radius, equal weights; taps beyond the
  texture fade out over one texel, so the outside counts as transparent.
- `gaussian` true: the weights of `gaussian_kernel(radius)` (taps at whole
  offsets, normalised to sum 1); taps beyond the border read the edge texels.
- A radius below 0.001 (or not a number) returns the plain sample at `centre`.

The text defines only names starting with `qm_blur`.
"""

import math

# Longest kernels drawn in one pass; longer blurs spread the same taps wider.
BOX_MAX_STEPS = 512
GAUSSIAN_MAX_HALF_WIDTH = 256


def gaussian_kernel(radius):
    """Weights of a centred Gaussian for `radius` (sigma = radius / 3), one per
    whole offset from -ceil(radius) to +ceil(radius), summing to 1."""
    radius = float(radius)
    if math.isnan(radius):
        raise ValueError("Blur radius must be a number")
    if radius < 0.001:
        return (1.0,)
    half = min(int(math.ceil(radius)), GAUSSIAN_MAX_HALF_WIDTH)
    sigma = radius / 3.0
    weights = [math.exp(-0.5 * (k / sigma) ** 2) for k in range(-half, half + 1)]
    total = sum(weights)
    return tuple(w / total for w in weights)


BLUR_FUNCTION = """
vec3 qm_blur_encode(vec3 c)
{
  vec3 low = c * 12.92;
  vec3 high = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(c, vec3(0.0031308)));
}

vec3 qm_blur_decode(vec3 c)
{
  vec3 low = c / 12.92;
  vec3 high = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(high, low, lessThanEqual(c, vec3(0.04045)));
}

/* One texel, premultiplied, colour in display encoding. */
vec4 qm_blur_texel(sampler2D source, ivec2 at)
{
  vec4 t = texelFetch(source, at, 0);
  return vec4(qm_blur_encode(t.rgb) * t.a, t.a);
}

/* Bilinear sample of the premultiplied encoded texels, with the position
 * clamped to the first and last texel centre. */
vec4 qm_blur_sample(sampler2D source, vec2 p)
{
  ivec2 isize = textureSize(source, 0);
  vec2 size = vec2(isize);
  vec2 at = clamp(p * size - 0.5, vec2(0.0), size - 1.0);
  ivec2 low = ivec2(floor(at));
  ivec2 high = min(low + 1, isize - 1);
  vec2 f = at - vec2(low);
  vec4 bottom = mix(qm_blur_texel(source, low), qm_blur_texel(source, ivec2(high.x, low.y)), f.x);
  vec4 top = mix(qm_blur_texel(source, ivec2(low.x, high.y)), qm_blur_texel(source, high), f.x);
  return mix(bottom, top, f.y);
}

vec4 qm_blur(sampler2D source, vec2 centre, vec2 step_uv, float radius, bool gaussian)
{
  if (!(radius >= 0.001)) {
    return texture(source, centre);
  }
  vec2 size = vec2(textureSize(source, 0));
  vec4 sum = vec4(0.0);
  float weight_sum = 0.0;
  if (gaussian) {
    int half_width = min(int(ceil(radius)), %(gauss)d);
    float sigma = radius / 3.0;
    for (int k = -half_width; k <= half_width; ++k) {
      float w = exp(-0.5 * (float(k) / sigma) * (float(k) / sigma));
      sum += qm_blur_sample(source, centre + step_uv * float(k)) * w;
      weight_sum += w;
    }
  }
  else {
    float distance_uv = 2.0 * radius;
    int steps = clamp(int(ceil(distance_uv)), 1, %(box)d);
    float w = 1.0 / float(steps + 1);
    for (int i = 0; i <= steps; ++i) {
      float offset = (float(i) / float(steps) - 0.5) * distance_uv;
      vec2 p = centre + step_uv * offset;
      vec2 px = p * size - 0.5;
      vec2 cover = clamp(min(px + 1.0, size - px), 0.0, 1.0);
      sum += qm_blur_sample(source, p) * (cover.x * cover.y * w);
    }
    weight_sum = 1.0;
  }
  sum /= weight_sum;
  vec3 rgb = sum.a > 1e-8 ? qm_blur_decode(sum.rgb / sum.a) : vec3(0.0);
  return vec4(rgb, sum.a);
}
""" % {"gauss": GAUSSIAN_MAX_HALF_WIDTH, "box": BOX_MAX_STEPS}
