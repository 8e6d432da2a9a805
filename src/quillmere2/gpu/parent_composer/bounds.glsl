
/* Every visible texel of the alpha is a box of one pixel, in top-down pixel
   coordinates (right and bottom edges exclusive); every other one is the
   empty box. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float a = texelFetch(image, p, 0).r;
  vec2 q = vec2(float(p.x), float(textureSize(image, 0).y - 1 - p.y));
  FragColor = a > 0.5 / 255.0 ? vec4(q, q + 1.0) : vec4(1e20, 1e20, -1e20, -1e20);
}
