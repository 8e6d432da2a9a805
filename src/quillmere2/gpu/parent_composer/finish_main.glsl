
/* The interior over the exterior with the layer's blend mode and opacity,
   faded towards the plain composite of the layer by the style's opacity and
   mask. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(alpha_tex, 0);
  float a = texelFetch(alpha_tex, p, 0).r;
  vec4 backdrop_colour = canvas_texel(backdrop, p, size);
  vec4 inside = canvas_texel(interior_tex, p, size);
  inside.a = a;
  vec4 styled = mix_pm(backdrop_colour, over(inside, canvas_texel(exterior_tex, p, size), host_mode), host_opacity);
  vec4 layer = canvas_texel(image, p, size);
  layer.a = a * host_opacity;
  vec4 plain = over(layer, backdrop_colour, host_mode);
  float k = effect_opacity;
  if (masked != 0) {
    vec4 m = texture(output_mask, uv);
    float v = (0.2126 * m.r + 0.7152 * m.g + 0.0722 * m.b) * m.a;
    k *= inverted != 0 ? 1.0 - v : v;
  }
  FragColor = mix_pm(plain, styled, k);
}
