
void main()
{
  float a = texelFetch(image, ivec2(gl_FragCoord.xy), 0).r;
  FragColor = vec4(inverse != 0 ? 1.0 - a : a);
}
