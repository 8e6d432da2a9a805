
/* First channel of the source at q, zero outside it. */
float at(ivec2 q)
{
  ivec2 size = textureSize(image, 0);
  if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) {
    return 0.0;
  }
  return texelFetch(image, q, 0).r;
}

/* Direct convolution with the tent kernel along `direction`, tap i at the
   offset i - count / 2. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  int count = textureSize(kernel_tex, 0).x;
  float v = 0.0;
  for (int i = 0; i < count; ++i) {
    v += at(p + direction * (i - count / 2)) * texelFetch(kernel_tex, ivec2(i, 0), 0).r;
  }
  FragColor = vec4(v);
}
