
/* The layer's coverage moved by `shift` pixels (empty where the move
   uncovers the canvas), complemented for inner effects. */
void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy) - shift;
  ivec2 size = textureSize(image, 0);
  float a = 0.0;
  if (p.x >= 0 && p.y >= 0 && p.x < size.x && p.y < size.y) {
    a = texelFetch(image, p, 0).r;
  }
  FragColor = vec4(inverse != 0 ? 1.0 - a : a);
}
