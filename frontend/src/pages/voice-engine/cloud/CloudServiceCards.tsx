// The cloud speech-service cards; they land separately and replace this.
export function CloudServiceCards() {
  return null;
}
