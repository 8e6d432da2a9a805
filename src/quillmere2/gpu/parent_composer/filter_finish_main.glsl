
/* Luminance times alpha of a mask at q (zero outside the unit square),
   inverted on request. */
float mask_at(sampler2D mask, vec2 q, int invert)
{
  vec4 m = sample_zero(mask, q);
  float a = (0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b) * m.a;
  return invert != 0 ? 1.0 - a : a;
}

/* The source mixed towards its styled form by opacity, mask and clip. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(styled_tex, 0);
  float k = opacity;
  if (flags.x != 0) {
    k *= mask_at(mask_tex, uv, flags.y);
  }
  if (flags.z != 0) {
    vec3 w = vec3(uv, 1.0);
    vec2 q = vec2(dot(clip0.xyz, w), dot(clip1.xyz, w));
    float c = sample_zero(clip_tex, q).a * clip_opacity;
    if (flags.w != 0) {
      c *= mask_at(clip_mask, q, clip_inverse);
    }
    k *= c;
  }
  FragColor = mix_pm(canvas_texel(image, p, size), texelFetch(styled_tex, p, 0), k);
}
