
/* The backdrop keeps what the strokes left of each pixel; the strokes' shares
   are added to it premultiplied in display encoding. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(acc_tex, 0);
  vec4 b = canvas_texel(image, p, size);
  vec4 v = texelFetch(acc_tex, p, 0);
  float k = 1.0 - texelFetch(cover_tex, p, 0).r;
  float a = b.a * k + v.a;
  vec3 colour = a > 1e-8 ? dec((enc(b.rgb) * b.a * k + v.rgb) / a) : vec3(0.0);
  FragColor = vec4(colour, a);
}
