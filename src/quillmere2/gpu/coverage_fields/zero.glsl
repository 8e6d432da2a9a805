
void main()
{
  FragColor = vec4(0.0);
}
