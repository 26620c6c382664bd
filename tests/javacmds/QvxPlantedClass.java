/** A class the tests plant in the working folder: it must never load from there. */
public final class QvxPlantedClass {
    private QvxPlantedClass() {}

    static {
        System.out.println("PLANTED-CLASS-RAN");
    }
}
