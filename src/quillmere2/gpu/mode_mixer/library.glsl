vec3 enc(vec3 c)
{
  vec3 curve = 1.055 * pow(max(c, vec3(0.0)), vec3(1.0 / 2.4)) - 0.055;
  return mix(c * 12.92, curve, greaterThanEqual(c, vec3(0.0031308)));
}

vec3 dec(vec3 c)
{
  vec3 curve = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(c / 12.92, curve, greaterThanEqual(c, vec3(0.04045)));
}

vec4 sample_zero(sampler2D image, vec2 p)
{
  if (p.x < 0.0 || p.y < 0.0 || p.x > 1.0 || p.y > 1.0) {
    return vec4(0.0);
  }
  return texture(image, p);
}

float fx_noise(ivec2 p)
{
  uvec2 q = uvec2(p);
  uint h = (q.x * 0x8DA6B343u) ^ (q.y * 0xD8163841u) ^ 0x9E3779B9u;
  h ^= h >> 15u;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12u;
  return float(h & 0xFFFFu) / 65536.0;
}

float fx_lum(vec3 c)
{
  return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
}

float fx_sat(vec3 c)
{
  return max(max(c.r, c.g), c.b) - min(min(c.r, c.g), c.b);
}

vec3 fx_lum_set(vec3 c, float l)
{
  c += l - fx_lum(c);
  float n = min(min(c.r, c.g), c.b);
  float x = max(max(c.r, c.g), c.b);
  if (n < 0.0) {
    c = l + (c - l) * l / max(l - n, 1e-12);
  }
  if (x > 1.0) {
    c = l + (c - l) * (1.0 - l) / max(x - l, 1e-12);
  }
  return c;
}

vec3 fx_sat_set(vec3 c, float s)
{
  float n = min(min(c.r, c.g), c.b);
  float x = max(max(c.r, c.g), c.b);
  return x > n ? (c - n) * s / (x - n) : vec3(0.0);
}

float fx_burn(float b, float s)
{
  if (b >= 1.0) {
    return 1.0;
  }
  if (s <= 0.0) {
    return 0.0;
  }
  return 1.0 - min(1.0, (1.0 - b) / s);
}

float fx_dodge(float b, float s)
{
  if (b <= 0.0) {
    return 0.0;
  }
  if (s >= 1.0) {
    return 1.0;
  }
  return min(1.0, b / (1.0 - s));
}

float fx_vivid(float b, float s)
{
  if (s <= 0.0) {
    return 0.0;
  }
  if (s >= 1.0) {
    return 1.0;
  }
  return s <= 0.5 ? fx_burn(b, 2.0 * s) : fx_dodge(b, 2.0 * (s - 0.5));
}

/* One channel of the separable modes, backdrop b under source s; every other
   mode (Normal, Dissolve, the whole-colour modes, unknown ids) gives s. */
float fx_channel(int m, float b, float s)
{
  switch (m) {
    case 1: return b * s;
    case 2: return b + s - b * s;
    case 3: return b <= 0.5 ? 2.0 * b * s : 1.0 - 2.0 * (1.0 - b) * (1.0 - s);
    case 4: return s <= 0.5 ? 2.0 * b * s + b * b * (1.0 - 2.0 * s)
                            : 2.0 * b * (1.0 - s) + sqrt(max(b, 0.0)) * (2.0 * s - 1.0);
    case 5: return s <= 0.5 ? 2.0 * b * s : 1.0 - 2.0 * (1.0 - b) * (1.0 - s);
    case 6: return min(3.402823e38, b + s);
    case 7: return max(0.0, b - s);
    case 8: return abs(b - s);
    case 9: return min(b, s);
    case 10: return max(b, s);
    case 11: return fx_dodge(b, s);
    case 12: return fx_burn(b, s);
    case 13: return max(0.0, b + s - 1.0);
    case 16: return fx_vivid(b, s);
    case 17: return clamp(b + 2.0 * s - 1.0, 0.0, 1.0);
    case 18: return s <= 0.5 ? min(b, 2.0 * s) : max(b, 2.0 * s - 1.0);
    case 19: return fx_vivid(b, s) >= 0.5 - 1e-6 ? 1.0 : 0.0;
    case 20: return b + s - 2.0 * b * s;
    case 25: return s <= 0.0 ? (b <= 0.0 ? 0.0 : 1.0) : min(3.402823e38, b / s);
  }
  return s;
}

vec3 fx_blend(int m, vec3 b, vec3 s)
{
  switch (m) {
    case 14: return fx_lum(s) < fx_lum(b) ? s : b;
    case 15: return fx_lum(s) > fx_lum(b) ? s : b;
    case 21: return fx_lum_set(fx_sat_set(s, fx_sat(b)), fx_lum(b));
    case 22: return fx_lum_set(fx_sat_set(b, fx_sat(s)), fx_lum(b));
    case 23: return fx_lum_set(s, fx_lum(b));
    case 24: return fx_lum_set(b, fx_lum(s));
  }
  return vec3(fx_channel(m, b.r, s.r), fx_channel(m, b.g, s.g), fx_channel(m, b.b, s.b));
}

/* Source s over backdrop b (straight alpha, linear light), blended with
   premultiplied colour in display encoding. */
vec4 over(vec4 s, vec4 b, int mode)
{
  float a = s.a + b.a * (1.0 - s.a);
  vec3 cs = enc(s.rgb);
  vec3 cb = enc(b.rgb);
  vec3 p = cs * s.a * (1.0 - b.a) + cb * b.a * (1.0 - s.a) + fx_blend(mode, cb, cs) * s.a * b.a;
  return vec4(a > 1e-8 ? dec(p / a) : vec3(0.0), a);
}

/* a towards b by k, interpolated premultiplied in display encoding. */
vec4 mix_pm(vec4 a, vec4 b, float k)
{
  float alpha = a.a + (b.a - a.a) * k;
  vec3 p = enc(a.rgb) * a.a * (1.0 - k) + enc(b.rgb) * b.a * k;
  return vec4(alpha > 1e-8 ? dec(p / alpha) : vec3(0.0), alpha);
}
