/* Colour transfer shared by the composite, merge and display programs.
 * Negative values stay on the linear segment; nothing is clamped above 1. */

vec3 qm_to_srgb(vec3 c)
{
  vec3 low = c * 12.92;
  vec3 high = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(c, vec3(0.0031308)));
}

vec3 qm_to_linear(vec3 c)
{
  vec3 low = c / 12.92;
  vec3 high = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(high, low, lessThanEqual(c, vec3(0.04045)));
}

/* A premultiplied linear stroke over a straight linear base, mixed in display
 * encoding; returns straight linear colour. Alpha is not clamped. */
vec4 qm_paint_over(vec4 base, vec4 stroke)
{
  if (stroke.a <= 0.0) {
    return base;
  }
  float a = stroke.a + base.a * (1.0 - stroke.a);
  vec3 src = qm_to_srgb(stroke.rgb / max(stroke.a, 1e-20));
  vec3 num = src * stroke.a + qm_to_srgb(base.rgb) * base.a * (1.0 - stroke.a);
  return vec4(qm_to_linear(num / max(a, 1e-20)), a);
}
