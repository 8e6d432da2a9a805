
/* Luminance times alpha of a mask at q (zero outside the unit square),
   inverted on request. */
float host_mask_value(sampler2D mask, vec2 q, int inverted)
{
  vec4 m = sample_zero(mask, q);
  float v = (0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b) * m.a;
  return inverted != 0 ? 1.0 - v : v;
}

/* The layer's coverage: its alpha, times its mask, times the alpha of its
   clip base (with that base's mask) sampled through the clip rows. A layer
   of the target's size is read texel for texel, whatever filter its texture
   samples with; the target's size is where uv meets the fragment's centre. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 target = ivec2(round(gl_FragCoord.xy / uv));
  float a = textureSize(image, 0) == target ? texelFetch(image, p, 0).a : texture(image, uv).a;
  if (flags.x != 0) {
    a *= host_mask_value(host_mask, uv, flags.y);
  }
  if (flags.z != 0) {
    vec3 w = vec3(uv, 1.0);
    vec2 q = vec2(dot(clip0.xyz, w), dot(clip1.xyz, w));
    float k = sample_zero(clip_tex, q).a * clip_opacity;
    if (flags.w != 0) {
      k *= host_mask_value(clip_mask, q, clip_inverse);
    }
    a *= k;
  }
  FragColor = vec4(a);
}
