void main()
{
  ivec2 p = ivec2(gl_FragCoord.xy);
  float x = texelFetch(a, p, 0).r;
  float y = texelFetch(b, p, 0).r;
  result = vec4(x * (1.0 - y));
}
