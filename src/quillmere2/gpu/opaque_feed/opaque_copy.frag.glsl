// The source's colour with alpha 1: an alpha channel that carries data is
// never read as coverage.
void main()
{
  FragColor = vec4(texture(image, uv).rgb, 1.0);
}
